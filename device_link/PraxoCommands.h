// The device commands spoken over the link: device information and state,
// note data, pictures, binary objects (find, read, write, delete), numbered
// data blocks, text upload, shell command, soft restart and the commands known
// only by their codes. Each command is one function; the replies the library
// keeps (device information, state, the last object record, note data, the
// last picture) live here and stay valid until the next call of the same kind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "device_link/CommandTiming.h"
#include "device_link/Praxo.h"
#include "device_link/Records.h"

inline constexpr uint8_t PF_CMD_GET_INFO = 0x81;
inline constexpr uint8_t PF_CMD_GET_STATE = 0x82;
inline constexpr uint8_t PF_CMD_GET_NOTE_DATA = 0x83;
inline constexpr uint8_t PF_CMD_84 = 0x84;
inline constexpr uint8_t PF_CMD_88 = 0x88;
inline constexpr uint8_t PF_CMD_DELETE_OBJECT = 0x89;
inline constexpr uint8_t PF_CMD_WRITE_OBJECT = 0x8A;
inline constexpr uint8_t PF_CMD_READ_OBJECT = 0x8B;
inline constexpr uint8_t PF_CMD_FIND_FIRST = 0x8E;
inline constexpr uint8_t PF_CMD_FIND_NEXT = 0x8F;
inline constexpr uint8_t PF_CMD_90 = 0x90;
inline constexpr uint8_t PF_CMD_GET_IMAGE = 0xA0;
inline constexpr uint8_t PF_CMD_UPLOAD_TEXT = 0xA2;
inline constexpr uint8_t PF_CMD_A3 = 0xA3;
inline constexpr uint8_t PF_CMD_SOFT_RESTART = 0xA4;
inline constexpr uint8_t PF_CMD_READ_BLOCK = 0xA5;
inline constexpr uint8_t PF_CMD_SHELL = 0xA6;
inline constexpr uint8_t PF_CMD_WRITE_BLOCK = 0xA7;

// The host's hooks. Plain functions: the library never owns what it passes.
using PF_MessageHook = void (*)(const char* text);
using PF_ProgressHook = void (*)(int percent, void* link);
using PF_StateHook = void (*)(int status, int value);
using PF_FrameHook = void (*)(uint8_t* type, const uint8_t* data, uint16_t length);
using PF_ByteHook = void (*)(uint8_t byte);

inline constexpr const char* kMessageReceiveOk = "Receive Ok.";
inline constexpr const char* kMessageReceiveError = "Receive error...";
inline constexpr const char* kMessageOperationOk = "Operation ok.";
inline constexpr const char* kMessageOperationError = "Operation error...";

// Status byte: the first argument of the state hook.
inline constexpr uint8_t kStatusOk = 0;
inline constexpr uint8_t kStatusNoDevice = 3;

// A block of data to write: the caller's bytes and their count.
struct PF_BlockData {
    const void* data = nullptr;
    uint32_t size = 0;
};

// Numbers at or above this in a block write are control codes: no data follows.
inline constexpr uint16_t kBlockControlFirst = 0xFF00;
// Longest shell text; longer texts are cut.
inline constexpr size_t kShellTextMax = 128;

// How long the device may take to confirm an object write: its own wait time
// (cut to the cap) when it gave one, otherwise a time that grows with the size.
CommandTiming::Ms ObjectWriteFinalWait(const PF_BinObject& record, uint32_t deviceWait,
                                       const CommandTiming& timing);

class CPraxoCommands {
public:
    CPraxoCommands(C_PRAXO& link, const CommandTiming& timing = {},
                   const CommandLimits& limits = {});

    void SetHooks(PF_MessageHook message, PF_ProgressHook progress);
    void SetTiming(const CommandTiming& timing) { timing_ = timing; }
    void SetLimits(const CommandLimits& limits) { limits_ = limits; }
    const CommandTiming& Timing() const { return timing_; }

    uint8_t Status() const { return status_; }

    // The device's information (status 0), or null with status 3.
    const PF_DeviceInfo* GetInfo();
    const PF_DeviceState* GetState();
    // With a header: the note's size, or -10000 on failure; the header gets
    // the device's fields and `data` the received bytes (library-owned). With
    // null: releases the kept note data: 0, -2 (kept without data), -1 (none kept).
    int GetNoteData(uint16_t index, PF_NoteDataHeader* header);
    void Command84();
    void Command90();
    void CommandA3();
    int Command88();
    // 0, -1 (not acknowledged), -2 (not confirmed).
    int DeleteObject(uint16_t number);
    // The write exchange for data that is ready to travel; `record` has its
    // host-only flags cleared. 0, or -1 after "Operation error...".
    int WriteObject(PF_BinObject& record, const uint8_t* data);
    // Prepares (compresses, enciphers, stamps the CRC-32) and writes an object.
    int PrepareAndWriteObject(PF_BinObject& record, const uint8_t* data);
    // The object's record only (library-owned); null on failure.
    const PF_BinObject* ReadObjectRecord(uint16_t number);
    // The object's data into the caller's buffer of `capacity` bytes; an
    // object larger than the buffer is not read. The buffer, or null.
    void* ReadObjectInto(uint16_t number, void* buffer, uint32_t capacity);
    // The object's data in a new buffer owned by the caller.
    std::optional<std::vector<uint8_t>> ReadObjectData(uint16_t number);
    // 0 found (number set), -1 nothing (more) found.
    int FindFirst(uint16_t* number, const PF_BinObject& pattern);
    int FindNext(uint16_t* number);
    // The received picture (library-owned until the next picture or release),
    // or null; the header gets the device's fields.
    const std::vector<uint8_t>* GetImage(PF_ImageHeader* header);
    // 0, or -1; the outcome also goes to the message hook.
    int UploadText(const char* text);
    int SoftRestart();
    // 0 with record->data a buffer the caller releases with std::free, or -1
    // with the record's size and references cleared.
    int ReadBlock(PF_BlockRecord* record);
    int WriteBlock(uint16_t number, const PF_BlockData* block);
    // The link's send result.
    int Shell(const char* text);
    // 0, or -1 without reply.
    int LinkQuery();

    // Drops the device information and the picture (the link is being closed).
    void ReleaseReplies();

private:
    void Message(const char* text) const;
    void Progress(int percent);
    C_PRAXO::ProgressHook BulkProgress() const;
    bool Ack(CommandTiming::Ms timeout) {
        return link_.WaitReply(PF_FRAME_ACK, timeout) == PF_FRAME_ACK;
    }
    // Waits for the next frame of any type; its type, or 0 after the time-out.
    uint8_t WaitAnyFrame(CommandTiming::Ms timeout);
    int FailOperation();
    int Find(uint8_t command, const uint8_t* payload, uint16_t length, uint16_t* number);
    bool ReceiveObjectData(uint16_t number, uint8_t* buffer, uint32_t capacity, bool allocate,
                           std::vector<uint8_t>* owned);

    C_PRAXO& link_;
    CommandTiming timing_;
    CommandLimits limits_;
    PF_MessageHook messageHook_ = nullptr;
    PF_ProgressHook progressHook_ = nullptr;
    uint8_t status_ = kStatusOk;

    // Wire images of the kept records: a short reply changes only the bytes it
    // covers, the rest keeps what the previous reply left.
    PF_DeviceInfo::Wire infoWire_{};
    std::unique_ptr<PF_DeviceInfo> info_;
    PF_DeviceState::Wire stateWire_{};
    PF_DeviceState state_;
    PF_BinObject::Wire objectWire_{};
    PF_BinObject object_;
    std::optional<PF_NoteDataHeader> lastNote_;
    std::vector<uint8_t> noteData_;
    bool noteHasData_ = false;
    std::unique_ptr<std::vector<uint8_t>> image_;
    uint32_t findAnswers_ = 0;
};
