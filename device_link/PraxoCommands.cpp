/*
 * Turns device commands into exchanges over one shared C_PRAXO link. A typical exchange sends a
 * request frame, waits for an ACK whose payload carries the device's record, checks the announced
 * size against a limit, sends PF_FRAME_GO_ON and then moves the data as a bulk transfer. The link
 * holds one current reply, so a payload must be read before the next wait replaces it. Nothing
 * here takes a lock, so the commands and the kept replies they point into need one calling thread
 * at a time.
 */
#include "device_link/PraxoCommands.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device_link/ByteOrder.h"
#include "device_link/ObjectPreparation.h"
#include "device_link/ZStream.h"

using namespace praxo_wire;
using Ms = CommandTiming::Ms;

namespace {

// Negative, so it cannot be mistaken for a note size, which may be 0.
constexpr int kNoteFailure = -10000;
constexpr uint32_t kObjectDataWanted = 1;  // any non-zero request asks for the data
constexpr uint32_t kBytesPer64K = 65536;

// Copies what a reply holds over the start of a record's wire image.
template <size_t N>
void Overlay(std::array<uint8_t, N>& wire, const C_PRAXO& link) {
    // A longer reply is cut to N bytes and a shorter one leaves the tail as it was: 10 bytes over
    // a 16-byte image replace bytes 0 to 9 and keep 10 to 15.
    const size_t n = std::min<size_t>(N, link.ReplyLength());
    std::memcpy(wire.data(), link.ReplyData(), n);
}

}  // namespace

// The link is held by reference and must outlive this object; timing and limits are copied, so
// later changes must go through SetTiming and SetLimits.
CPraxoCommands::CPraxoCommands(C_PRAXO& link, const CommandTiming& timing,
                               const CommandLimits& limits)
    : link_(link), timing_(timing), limits_(limits) {}

void CPraxoCommands::SetHooks(PF_MessageHook message, PF_ProgressHook progress) {
    messageHook_ = message;
    progressHook_ = progress;
}

void CPraxoCommands::Message(const char* text) const {
    if (messageHook_) messageHook_(text);
}

void CPraxoCommands::Progress(int percent) {
    if (progressHook_) progressHook_(percent, &link_);
}

C_PRAXO::ProgressHook CPraxoCommands::BulkProgress() const {
    if (!progressHook_) return {};
    // The lambda holds its own copy of the hook pointer, so a running transfer keeps the hook it
    // started with even if SetHooks is called meanwhile.
    return [hook = progressHook_](int percent, void* link) { hook(percent, link); };
}

uint8_t CPraxoCommands::WaitAnyFrame(Ms timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Polling comes before the deadline check, so a frame already pending is returned even
        // with a zero time-out. Any type ends the wait, so the caller must compare it with the one
        // it needs.
        if (const uint8_t type = link_.PollReply()) return type;
        if (!link_.IsEnabled() || std::chrono::steady_clock::now() >= deadline) return 0;
        link_.Delay(timing_.pollPeriod);
    }
}

const PF_DeviceInfo* CPraxoCommands::GetInfo() {
    link_.SendEmpty(PF_CMD_GET_INFO);
    // On failure only the status changes; info_ keeps the previous answer, so pointers handed out
    // earlier stay valid.
    if (link_.WaitReply(PF_CMD_GET_INFO, timing_.getInfoReply) != PF_CMD_GET_INFO) {
        status_ = kStatusNoDevice;
        return nullptr;
    }
    Overlay(infoWire_, link_);
    // A successful call builds a new object and frees the old one, which ends the life of the
    // pointer returned before.
    info_ = std::make_unique<PF_DeviceInfo>(PF_DeviceInfo::Decode(infoWire_));
    status_ = kStatusOk;
    return info_.get();
}

const PF_DeviceState* CPraxoCommands::GetState() {
    link_.SendEmpty(PF_CMD_GET_STATE);
    if (link_.WaitReply(PF_CMD_GET_STATE, timing_.getStateReply) != PF_CMD_GET_STATE)
        return nullptr;
    Overlay(stateWire_, link_);
    state_ = PF_DeviceState::Decode(stateWire_);
    return &state_;
}

int CPraxoCommands::GetNoteData(uint16_t index, PF_NoteDataHeader* header) {
    if (!header) {
        // With a null header nothing is sent and the index is ignored. Releasing frees the buffer
        // that an earlier header's data pointer refers to, and a second release then returns -1.
        if (!lastNote_) return -1;
        if (!noteHasData_) return -2;
        noteData_.clear();
        noteData_.shrink_to_fit();
        noteHasData_ = false;
        lastNote_.reset();
        return 0;
    }
    // Cleared before the exchange, so that a missing ACK does not leave the caller with a pointer
    // to an earlier note.
    header->data = nullptr;
    link_.QueryLink();
    link_.ConsumeReply();
    link_.TakeOverrun();  // only an overrun during this exchange counts below
    uint8_t request[2];
    PutU16(request, index);
    link_.SendFrame(request, PF_CMD_GET_NOTE_DATA, sizeof request);
    if (!Ack(timing_.noteAck)) {
        Progress(0);  // the end of every bulk command, whatever its outcome
        return kNoteFailure;
    }

    // The image starts from the caller's own header, so fields that a short reply does not reach
    // keep the caller's values.
    PF_NoteDataHeader::Wire wire = header->Encode();
    Overlay(wire, link_);
    *header = PF_NoteDataHeader::Decode(wire);
    // Checked before PF_FRAME_GO_ON and before the buffer is allocated, so an oversized note costs
    // no memory and its transfer is never started.
    if (header->size > limits_.maxNoteSize) {
        Progress(0);
        return kNoteFailure;
    }
    link_.SendEmpty(PF_FRAME_GO_ON);
    // Received into a local buffer, so a failed transfer leaves the previously kept note
    // untouched.
    std::vector<uint8_t> data(header->size);
    bool good = link_.ReceiveBulk(data.data(), header->size, BulkProgress()) == 0;
    // The device closes with one more ACK; when it came so close behind the
    // transfer's own that it overran it, it has already been seen.
    if (good && !link_.TakeOverrun()) good = Ack(timing_.noteTrailingAck);
    Progress(0);
    if (!good) return kNoteFailure;

    noteData_ = std::move(data);
    noteHasData_ = true;
    // The pointer is set only after the move, and the header is copied to lastNote_ after that, so
    // both refer to the kept buffer. It lasts until the next successful read or a release.
    header->data = noteData_.data();
    lastNote_ = *header;
    return static_cast<int>(header->size);
}

void CPraxoCommands::Command84() { link_.SendEmpty(PF_CMD_84); }
void CPraxoCommands::Command90() { link_.SendEmpty(PF_CMD_90); }
void CPraxoCommands::CommandA3() { link_.SendEmpty(PF_CMD_A3); }

int CPraxoCommands::Command88() {
    link_.QueryLink();
    link_.SendEmpty(PF_CMD_88);
    if (!Ack(timing_.command88Ack)) return -1;
    link_.SendEmpty(PF_FRAME_GO_ON);
    return Ack(timing_.command88FinalAck) ? 0 : -1;
}

int CPraxoCommands::DeleteObject(uint16_t number) {
    uint8_t request[2];
    PutU16(request, number);
    link_.SendFrame(request, PF_CMD_DELETE_OBJECT, sizeof request);
    if (!Ack(timing_.deleteAck)) return -1;
    link_.SendEmpty(PF_FRAME_GO_ON);
    // -2 means PF_FRAME_GO_ON was already sent, so the object may be gone although the device did
    // not confirm it; -1 means the exchange stopped before that.
    return Ack(timing_.deleteFinalAck) ? 0 : -2;
}

Ms ObjectWriteFinalWait(const PF_BinObject& record, uint32_t deviceWait,
                        const CommandTiming& timing) {
    // Zero stands for no time given by the device and selects the estimates below.
    if (deviceWait != 0) return std::min(Ms(deviceWait), timing.deviceWaitCap);
    if (record.Type == 5) {
        const auto scaled =
            static_cast<int64_t>(record.ulUncompressedSize * timing.writeObjectType5MsPerByte);
        return Ms(scaled) + timing.writeObjectFinalBase;
    }
    // Rounds up to started 64K units: 65536 bytes give 1, 65537 give 2, and 0 gives 0, which
    // leaves only the base time. The 64-bit sum keeps sizes near the 32-bit limit from wrapping.
    const uint64_t started =
        (static_cast<uint64_t>(record.ulSize) + kBytesPer64K - 1) / kBytesPer64K;
    return timing.writeObjectFinalPer64K * static_cast<int64_t>(started) +
           timing.writeObjectFinalBase;
}

// Shared failure exit of the object writes. It holds the caller for the failure pause before it
// returns, so it always costs time as well as giving -1.
int CPraxoCommands::FailOperation() {
    Message(kMessageOperationError);
    link_.Delay(timing_.operationFailurePause);
    Progress(0);
    return -1;
}

int CPraxoCommands::WriteObject(PF_BinObject& record, const uint8_t* data) {
    // Changes the caller's record and must come before Encode, or the host-only flags would travel
    // to the device.
    record.ulFlags &= ~PF_BinObject::kHostOnlyFlags;
    if (!data && record.ulSize != 0) return FailOperation();
    const PF_BinObject::Wire wire = record.Encode();
    link_.SendFrame(wire.data(), PF_CMD_WRITE_OBJECT, static_cast<uint16_t>(wire.size()));
    if (!Ack(timing_.writeObjectAck)) return FailOperation();
    if (link_.SendBulk(data, record.ulSize, link_.MaxBlock(), BulkProgress()) != 0)
        return FailOperation();
    if (!Ack(timing_.writeObjectDataAck)) return FailOperation();
    // Read before the final wait replaces the reply. A payload of any length other than 4 counts
    // as no wait time, and the size-based estimate applies.
    const uint32_t deviceWait = link_.ReplyLength() == 4 ? GetU32(link_.ReplyData()) : 0;
    link_.SendEmpty(PF_FRAME_GO_ON);

    // A frame of another type ends this wait at once and counts as a failure, just like the
    // time-out.
    if (WaitAnyFrame(ObjectWriteFinalWait(record, deviceWait, timing_)) != PF_FRAME_ACK)
        return FailOperation();
    // Without all four bytes of the device's result the write is not confirmed.
    if (link_.ReplyLength() < 4 || GetI32(link_.ReplyData()) < 0) return FailOperation();
    Progress(0);
    return 0;
}

int CPraxoCommands::PrepareAndWriteObject(PF_BinObject& record, const uint8_t* data) {
    // Comes before WriteObject reads MaxBlock, so a block size taken from this query already
    // applies to the transfer.
    link_.QueryLink();
    const std::optional<std::vector<uint8_t>> prepared = PrepareObject(record, data);
    if (!prepared) return FailOperation();
    return WriteObject(record, prepared->data());
}

const PF_BinObject* CPraxoCommands::ReadObjectRecord(uint16_t number) {
    link_.QueryLink();
    uint8_t request[6];
    PutU16(request, number);
    // Zero in the second field asks for the record alone; ReceiveObjectData sends the same command
    // with a non-zero value.
    PutU32(request + 2, 0);
    link_.SendFrame(request, PF_CMD_READ_OBJECT, sizeof request);
    if (!Ack(timing_.readObjectAck)) {
        Progress(0);
        return nullptr;
    }
    Overlay(objectWire_, link_);
    object_ = PF_BinObject::Decode(objectWire_);
    // Points to the single object_ member, which ReadObjectInto and ReadObjectData also overwrite;
    // copy the record if it must survive those calls.
    return &object_;
}

// Common part of both data reads. With allocate set, owned must not be null and the size is held
// to the configured limit; otherwise buffer must have room for capacity bytes. The size is checked
// before PF_FRAME_GO_ON, so a refused object's transfer is not started.
bool CPraxoCommands::ReceiveObjectData(uint16_t number, uint8_t* buffer, uint32_t capacity,
                                       bool allocate, std::vector<uint8_t>* owned) {
    link_.QueryLink();
    uint8_t request[6];
    PutU16(request, number);
    PutU32(request + 2, kObjectDataWanted);
    link_.SendFrame(request, PF_CMD_READ_OBJECT, sizeof request);
    if (!Ack(timing_.readObjectAck)) return false;
    Overlay(objectWire_, link_);
    object_ = PF_BinObject::Decode(objectWire_);
    const uint32_t size = object_.ulSize;
    if (allocate) {
        if (size > limits_.maxObjectSize) return false;
        owned->assign(size, 0);
        buffer = owned->data();
    } else if (size > capacity) {
        return false;
    }
    link_.SendEmpty(PF_FRAME_GO_ON);
    return link_.ReceiveBulk(buffer, size, BulkProgress()) == 0;
}

void* CPraxoCommands::ReadObjectInto(uint16_t number, void* buffer, uint32_t capacity) {
    if (!buffer) return nullptr;
    const bool good =
        ReceiveObjectData(number, static_cast<uint8_t*>(buffer), capacity, false, nullptr);
    Progress(0);
    return good ? buffer : nullptr;
}

std::optional<std::vector<uint8_t>> CPraxoCommands::ReadObjectData(uint16_t number) {
    std::vector<uint8_t> data;
    const bool good = ReceiveObjectData(number, nullptr, 0, true, &data);
    Progress(0);
    if (!good) return std::nullopt;
    return data;
}

int CPraxoCommands::Find(uint8_t command, const uint8_t* payload, uint16_t length,
                         uint16_t* number) {
    link_.SendFrame(payload, command, length);
    if (link_.WaitReply(command, timing_.findReply) != command) return -1;
    if (number) {
        // A one-byte answer changes only the low byte, as a short copy would.
        uint8_t bytes[2];
        PutU16(bytes, *number);
        // With *number at 0x1234, a one-byte answer 0x56 gives 0x1256. An empty answer leaves the
        // number unchanged and still counts as found.
        std::memcpy(bytes, link_.ReplyData(), std::min<size_t>(2, link_.ReplyLength()));
        *number = GetU16(bytes);
    }
    return 0;
}

int CPraxoCommands::FindFirst(uint16_t* number, const PF_BinObject& pattern) {
    PF_BinObject sent = pattern;
    sent.ulFlags &= ~PF_BinObject::kHostOnlyFlags;
    const PF_BinObject::Wire wire = sent.Encode();
    // Reset before the search, so the FindNext limit counts the answers of this search only.
    findAnswers_ = 0;
    const int result =
        Find(PF_CMD_FIND_FIRST, wire.data(), static_cast<uint16_t>(wire.size()), number);
    if (result == 0) ++findAnswers_;
    return result;
}

int CPraxoCommands::FindNext(uint16_t* number) {
    // Ends a caller's loop even if the device keeps answering. With a limit of 3, FindFirst and
    // two FindNext calls may succeed; the next call returns -1 without sending.
    if (findAnswers_ >= limits_.maxFindAnswers) return -1;
    const int result = Find(PF_CMD_FIND_NEXT, nullptr, 0, number);
    if (result == 0) ++findAnswers_;
    return result;
}

const std::vector<uint8_t>* CPraxoCommands::GetImage(PF_ImageHeader* header) {
    link_.QueryLink();
    link_.SendEmpty(PF_CMD_GET_IMAGE);
    if (link_.WaitReply(PF_FRAME_DATA, timing_.imageHeader) != PF_FRAME_DATA) {
        Message(kMessageReceiveError);
        link_.Delay(timing_.imageFailurePause);
        return nullptr;
    }
    PF_ImageHeader local;
    PF_ImageHeader& target = header ? *header : local;
    PF_ImageHeader::Wire wire = target.Encode();
    Overlay(wire, link_);
    target = PF_ImageHeader::Decode(wire);
    Progress(0);
    link_.SendEmpty(PF_FRAME_ACK);
    // No picture is not an error: no message is given, and the previously kept picture remains.
    if (target.marker == PF_ImageHeader::kNoImage) return nullptr;

    const auto fail = [this] {
        Progress(0);
        Message(kMessageReceiveError);
        image_.reset();
        return nullptr;
    };
    // Multiplied in 64 bits, since 50000 x 50000 x 3 is 7,500,000,000 and would wrap in 32 bits to
    // a size that could pass the limit.
    const uint64_t imageSize = uint64_t{target.width} * target.height * target.planes;
    const bool compressed = target.flags & PF_ImageHeader::kFlagCompressed;
    // The transfer must fit the picture it announces (its deflated form may
    // exceed the picture by zlib's worst-case overhead only).
    const uint64_t transferLimit =
        compressed ? compressBound(static_cast<uLong>(imageSize)) : imageSize;
    // From here on the picture returned by an earlier call is gone, whether or not this one
    // succeeds.
    image_.reset();
    if (imageSize > limits_.maxImageSize || target.transferSize > transferLimit) return fail();
    // Starts zero-filled, so an uncompressed transfer shorter than the picture leaves the rest at
    // zero.
    image_ = std::make_unique<std::vector<uint8_t>>(static_cast<size_t>(imageSize));
    if (compressed) {
        std::vector<uint8_t> packed(target.transferSize);
        if (link_.ReceiveBulk(packed.data(), target.transferSize, BulkProgress()) != 0)
            return fail();
        CMemStream in(packed.data(), static_cast<uint32_t>(packed.size()));
        CMemStream out(image_->data(), static_cast<uint32_t>(image_->size()));
        if (zStream::Inflate(in, out) != 0) return fail();
    } else if (link_.ReceiveBulk(image_->data(), target.transferSize, BulkProgress()) != 0) {
        return fail();
    }
    Message(kMessageReceiveOk);
    Progress(0);
    return image_.get();
}

int CPraxoCommands::UploadText(const char* text) {
    // Read before QueryLink, so this upload uses the block size in force on entry even if the
    // query brings a new one.
    const uint16_t blockLimit = link_.MaxBlock();
    link_.QueryLink();
    const uint32_t length = text ? static_cast<uint32_t>(std::strlen(text)) : 0;
    // A null text sends no upload request but still reports through the message hook; an empty
    // text is uploaded with length 0. The terminating zero is not sent.
    bool good = text != nullptr;
    if (good) {
        uint8_t request[4];
        PutU32(request, length);
        link_.SendFrame(request, PF_CMD_UPLOAD_TEXT, sizeof request);
        good = Ack(timing_.uploadAck) && link_.SendBulk(reinterpret_cast<const uint8_t*>(text),
                                                        length, blockLimit, BulkProgress()) == 0;
    }
    Message(good ? kMessageOperationOk : kMessageOperationError);
    Progress(0);
    return good ? 0 : -1;
}

int CPraxoCommands::SoftRestart() {
    link_.SendEmpty(PF_CMD_SOFT_RESTART);
    return Ack(timing_.softRestartAck) ? 0 : -1;
}

int CPraxoCommands::ReadBlock(PF_BlockRecord* record) {
    if (!record) return -1;
    // The record's number is left alone here: it holds the caller's value, or the device's once an
    // ACK has been decoded.
    const auto fail = [this, record] {
        Progress(0);
        record->size = 0;
        record->dataReference = 0;
        record->data = nullptr;
        return -1;
    };
    link_.QueryLink();
    uint8_t request[2];
    PutU16(request, record->number);
    link_.SendFrame(request, PF_CMD_READ_BLOCK, sizeof request);
    if (!Ack(timing_.readBlockAck)) return fail();
    PF_BlockRecord::Wire wire = record->Encode();
    Overlay(wire, link_);
    const PF_BlockRecord answered = PF_BlockRecord::Decode(wire);
    record->number = answered.number;
    record->dataReference = answered.dataReference;
    record->size = answered.size;
    if (record->size > limits_.maxBlockSize) return fail();
    // The caller releases the block with std::free; malloc(0) may give null,
    // so at least one byte is taken.
    auto* buffer = static_cast<uint8_t*>(std::malloc(std::max<uint32_t>(record->size, 1)));
    if (!buffer) return fail();
    link_.SendEmpty(PF_FRAME_GO_ON);
    if (link_.ReceiveBulk(buffer, record->size, BulkProgress()) != 0) {
        std::free(buffer);
        return fail();
    }
    Progress(0);
    // Overwrites the pointer without freeing what it held, so a block from an earlier call must be
    // released before the record is used again.
    record->data = buffer;
    return 0;
}

int CPraxoCommands::WriteBlock(uint16_t number, const PF_BlockData* block) {
    uint8_t request[8];
    PutU32(request, number);
    // 0xFEFF is the last number that carries data. From 0xFF00 on, block is ignored and may be
    // null, and a single ACK ends the exchange.
    if (number >= kBlockControlFirst) {
        PutU32(request + 4, 0);
        link_.SendFrame(request, PF_CMD_WRITE_BLOCK, sizeof request);
        return Ack(timing_.writeBlockControlAck) ? 0 : -1;
    }
    if (!block || (!block->data && block->size != 0)) return -1;
    link_.QueryLink();
    PutU32(request + 4, block->size);
    link_.SendFrame(request, PF_CMD_WRITE_BLOCK, sizeof request);
    const bool good = Ack(timing_.writeBlockAck) &&
                      link_.SendBulk(static_cast<const uint8_t*>(block->data), block->size,
                                     link_.MaxBlock(), BulkProgress()) == 0 &&
                      Ack(timing_.writeBlockFinalAck);
    Progress(0);
    return good ? 0 : -1;
}

int CPraxoCommands::Shell(const char* text) {
    // The text is cut before the ending is added, so the ending is never lost: 200 characters
    // become 128 plus 3 bytes, and a null text sends just those 3.
    std::string payload = text ? std::string(text).substr(0, kShellTextMax) : std::string();
    payload += "\n\r";
    payload.push_back('\0');
    return link_.SendFrame(payload.data(), PF_CMD_SHELL, static_cast<uint16_t>(payload.size()));
}

// A reply without a usable block size still proves that the device answers, so it counts as
// success.
int CPraxoCommands::LinkQuery() { return link_.QueryLink() == -1 ? -1 : 0; }

void CPraxoCommands::ReleaseReplies() {
    info_.reset();
    // Zeroed as well, or a short first reply after reconnecting would be filled up with the old
    // device's bytes. Device state, object record and note data are kept.
    infoWire_ = {};
    image_.reset();
}
