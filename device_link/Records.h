// The packed records that travel as frame payloads, and their host forms.
// Each record has one reader and one writer over its exact little-endian wire
// layout; a short reply updates only the fields it covers, so readers decode
// from a full-size wire image that the caller keeps between replies.
#pragma once

#include <array>
#include <cstdint>
#include <string>

// Device information: reply of the information query.
struct PF_DeviceInfo {
    static constexpr size_t kWireSize = 49;
    using Wire = std::array<uint8_t, kWireSize>;

    uint32_t ulDevID = 0;
    uint8_t devClass = 0;
    std::array<char, 32> strName{};  // NUL-terminated within the 32 bytes on a sane device
    uint32_t ulHardwareVersion = 0;
    uint32_t ulSoftwareVersion = 0;
    uint32_t ulSerialNum = 0;  // series in bits 31-24, number in bits 23-0

    std::string Name() const;  // up to the first NUL, never past the field
    // The device's UIN: "NAME-SSS-NNNNNNNN", without "NAME-" when the name is empty.
    std::string SerialText() const;
    static PF_DeviceInfo Decode(const Wire& wire);
    Wire Encode() const;
};

// The UIN text of a device of this name and serial number: the name and a
// hyphen (only for a non-empty name), the series (bits 31-24) in 3 digits, a
// hyphen and the number (bits 23-0) in 8 digits, zero-filled.
std::string DeviceSerialText(const std::string& name, uint32_t serialNum);

// Device state: reply of the state query.
struct PF_DeviceState {
    static constexpr size_t kWireSize = 30;
    using Wire = std::array<uint8_t, kWireSize>;

    uint8_t devClass = 0;
    uint16_t usScanCount = 0;
    uint8_t bHasNewScan = 0;
    int16_t scanState = 0;
    int16_t scanError = 0;
    int16_t detectionError = 0;
    uint32_t ulFlags = 0;
    std::array<uint8_t, 16> reserved{};

    static PF_DeviceState Decode(const Wire& wire);
    Wire Encode() const;
};

// Descriptor of a binary object stored in a device.
struct PF_BinObject {
    static constexpr size_t kWireSize = 61;
    using Wire = std::array<uint8_t, kWireSize>;

    static constexpr uint32_t kFlagEnciphered = 1u << 0;
    static constexpr uint32_t kFlagCompressed = 1u << 1;
    static constexpr uint32_t kFlagPrepared = 1u
                                              << 31;  // host only: data is ready to send as it is
    static constexpr uint32_t kHostOnlyFlags = 0xFFFF0000u;

    uint8_t Type = 0;
    std::array<char, 32> strName{};
    uint32_t ulVersion = 0;
    uint32_t ulAddress = 0;
    uint32_t ulSize = 0;              // bytes that travel (after compression and enciphering)
    uint32_t ulUncompressedSize = 0;  // plain size
    uint32_t ulAllocSize = 0;
    uint32_t ulFlags = 0;
    uint32_t ulCRC32 = 0;  // CRC-32 of the bytes that travel

    std::string Name() const;
    void SetName(const std::string& name);  // cut to 31 characters, NUL-padded
    static PF_BinObject Decode(const Wire& wire);
    Wire Encode() const;
};

// Header that acknowledges a note-data request. The wire's 32-bit data
// reference cannot carry a pointer on a 64-bit host; the library hands the
// received data back through `data` and sends the reference field as the
// device gave it.
struct PF_NoteDataHeader {
    static constexpr size_t kWireSize = 16;
    using Wire = std::array<uint8_t, kWireSize>;

    uint32_t dataReference = 0;
    uint32_t size = 0;
    std::array<uint8_t, 8> reserved{};
    const uint8_t* data = nullptr;  // host only: the received note data, library-owned

    static PF_NoteDataHeader Decode(const Wire& wire);
    Wire Encode() const;
};

// Header of a picture sent by the device.
struct PF_ImageHeader {
    static constexpr size_t kWireSize = 23;
    using Wire = std::array<uint8_t, kWireSize>;
    static constexpr uint8_t kNoImage = 0xFF;
    static constexpr uint8_t kFlagCompressed = 1u << 0;

    uint8_t marker = 0;  // kNoImage: the device has no picture
    uint8_t reserved1 = 0;
    uint8_t planes = 0;  // bytes per pixel
    std::array<uint8_t, 8> reserved2{};
    uint16_t width = 0;
    uint16_t height = 0;
    uint32_t transferSize = 0;
    uint8_t flags = 0;
    std::array<uint8_t, 3> reserved3{};

    static PF_ImageHeader Decode(const Wire& wire);
    Wire Encode() const;
};

// A numbered data block: the acknowledgement of a block read, and the
// caller's record. As with note data, the received bytes come back through
// the host-only `data` pointer, owned by the caller.
struct PF_BlockRecord {
    static constexpr size_t kWireSize = 10;
    using Wire = std::array<uint8_t, kWireSize>;

    uint16_t number = 0;
    uint32_t dataReference = 0;
    uint32_t size = 0;
    uint8_t* data = nullptr;  // host only

    static PF_BlockRecord Decode(const Wire& wire);
    Wire Encode() const;
};
