// The Praxo frame: start byte, address, type, length, payload and check bytes,
// stuffed so that the start byte never occurs inside a frame. This file builds
// frames into a caller's buffer and parses them byte by byte; it never
// allocates while doing either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Frame types the link layer itself uses; device commands add their own.
inline constexpr uint8_t PF_FRAME_RX_ERROR = 0x01;  // never sent: marks a bad frame
inline constexpr uint8_t PF_CMD_LINK_QUERY = 0x03;
inline constexpr uint8_t PF_FRAME_DATA = 0x04;
inline constexpr uint8_t PF_FRAME_ACK = 0x05;
inline constexpr uint8_t PF_FRAME_NAK = 0x06;
inline constexpr uint8_t PF_FRAME_BUSY = 0x08;
inline constexpr uint8_t PF_FRAME_GO_ON = 0x09;
inline constexpr uint8_t PF_CMD_RAW = 0xB8;

inline constexpr uint8_t kFrameStart = 0xB4;
inline constexpr uint8_t kFrameEscape = 0xB5;
inline constexpr uint8_t kEscapedStart = 0xB6;
inline constexpr uint8_t kEscapedEscape = 0xB7;
inline constexpr uint8_t kLongFormFlag = 0x80;
inline constexpr uint8_t kAddressMask = 0x7F;

inline constexpr uint16_t kMaxShortPayload = 255;
inline constexpr uint16_t kMaxLongPayload = 4096;

// Worst case of a stuffed frame: every byte after the start byte doubled.
constexpr size_t MaxShortFrameSize(size_t payload) { return 1 + 2 * (3 + payload + 1); }
constexpr size_t MaxLongFrameSize(size_t payload) { return 1 + 2 * (4 + payload + 2); }
// A transmit buffer that holds any frame with up to maxPayload bytes.
constexpr size_t FrameBufferSize(size_t maxPayload) { return 2 * maxPayload + 14; }

inline constexpr int kFrameTooLong = -1;
inline constexpr int kFrameBadAddress = -2;
inline constexpr int kFrameBufferTooSmall = -3;
// A few words for the log on why a frame was not built (one of the above).
const char* DescribeFrameRefusal(int result);

// Appends `count` bytes stuffed at *out (advancing it and *outLength), updating
// the running CRC of the frame's form with each unstuffed byte.
void StuffBytes(const uint8_t* data, uint16_t count, uint8_t** out, uint16_t* outLength,
                uint8_t* crc8);
void StuffBytes(const uint8_t* data, uint16_t count, uint8_t** out, uint16_t* outLength,
                uint16_t* crc16);

// Build a whole frame into `out` and return its stuffed length, or
// kFrameTooLong (over 255 / 4096 bytes), kFrameBadAddress (address above 0x7F),
// kFrameBufferTooSmall (out cannot hold the worst case for this length).
int BuildShortFrame(std::span<uint8_t> out, const void* payload, uint8_t address, uint8_t type,
                    uint16_t length);
int BuildLongFrame(std::span<uint8_t> out, const void* payload, uint8_t address, uint8_t type,
                   uint16_t length);
// The short form for payloads up to 255 bytes, the long form above.
int BuildFrame(std::span<uint8_t> out, const void* payload, uint8_t address, uint8_t type,
               uint16_t length);

// The receive state machine: fed raw bytes, it reports whether each belongs to
// the link and when a frame has ended, good or bad. The payload goes straight
// into the receiver's buffer and is valid until the next start byte.
class FrameReceiver {
public:
    enum class Step {
        Outside,  // not part of any frame: the caller hands it on
        Start,    // a start byte: a new frame begins (abandoning one in progress)
        Taken,    // part of the frame in progress
        Good,     // the last byte of a frame whose check matched
        Error,    // the frame ended as a receive error (see LastError)
    };
    enum class Error { None, Stuffing, Checksum, TooLong };

    // Frames announcing more than `capacity` payload bytes are receive errors.
    explicit FrameReceiver(uint16_t capacity, uint8_t ownAddress = 0);

    Step Feed(uint8_t byte);
    // Feeds bytes in order until one of them gives a step other than Taken,
    // or all are fed. Returns how many were fed; *step is the last one's step
    // (Taken when all were fed). Unstuffed payload runs are copied whole.
    size_t FeedSome(const uint8_t* data, size_t size, Step* step);
    // Back to waiting for a start byte.
    void Reset();

    uint8_t Type() const { return frameType_; }
    uint16_t Length() const { return frameLength_; }
    const uint8_t* Payload() const { return buffer_.data(); }
    uint16_t Capacity() const { return static_cast<uint16_t>(buffer_.size()); }
    Error LastError() const { return lastError_; }

private:
    enum State : uint8_t {
        Idle,
        Address,
        TypeByte,
        LengthLow,
        LengthHigh,
        PayloadByte,
        CheckLow,
        CheckHigh
    };

    void UpdateCrc(uint8_t byte);
    // Takes `size` payload bytes that need no unstuffing and fit the frame.
    void TakePayloadRun(const uint8_t* data, size_t size);
    Step Fail(Error error);
    Step AfterLength();

    std::vector<uint8_t> buffer_;
    uint8_t ownAddress_;
    State state_ = Idle;
    bool shortForm_ = true;
    uint8_t previousByte_ = 0;
    uint8_t frameType_ = 0;
    uint16_t frameLength_ = 0;
    uint16_t index_ = 0;
    uint8_t crc8_ = 0;
    uint16_t crc16_ = 0;
    uint8_t receivedCheckLow_ = 0;
    Error lastError_ = Error::None;
};
