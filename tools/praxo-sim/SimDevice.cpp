/*
 * Plays the device's command set on top of the simulator's frame handling. Many commands take
 * several frames, so a handler answers the first one and leaves a note of what comes next: goOn_
 * says what a go-on will carry out, inbound_ what the host's data blocks are for, and imageArmed_
 * that an ACK starts the picture. OnGoOn, OnAck and InboundDone then finish the work. Tests set up
 * and inspect the device from their own threads under its mutex. Handlers take that mutex while
 * the simulator's is already held, so code holding the device's must not call simulator functions
 * that lock.
 */
#include "tools/praxo-sim/SimDevice.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "device_link/ByteOrder.h"
#include "device_link/PraxoCommands.h"
#include "tools/praxo-sim/SimObjectCipher.h"

using namespace praxo_wire;

namespace {

using Clock = std::chrono::steady_clock;

SimBytes U16Payload(uint16_t value) {
    SimBytes b(2);
    PutU16(b.data(), value);
    return b;
}

// Negative results travel as two's complement: -1 becomes four bytes of 0xFF.
SimBytes I32Payload(int32_t value) {
    SimBytes b(4);
    PutU32(b.data(), static_cast<uint32_t>(value));
    return b;
}

// Takes any record whose Encode() returns a range of bytes, and copies it into the payload type
// the replies use.
template <typename Record>
SimBytes Encoded(const Record& record) {
    const auto wire = record.Encode();
    return SimBytes(wire.begin(), wire.end());
}

// Firmware objects are those of the types the object cipher has keys for.
bool IsFirmwareType(uint8_t type) {
    // This list also decides which objects the shell text "create" erases in OnShell.
    switch (type) {
        case 0x02:
        case 0x03:
        case 0x04:
        case 0x05:
        case 0x06:
        case 0x07:
        case 0xE0:
        case 0xE3:
            return true;
        default:
            return false;
    }
}

// Succeeds only if the stream ends and gives exactly the announced size. For 1000 bytes the buffer
// holds 1001: a stream of 999 ends with the wrong total, and one of 1500 fills the buffer without
// reaching its end, so both give nothing.
std::optional<SimBytes> InflateExactly(const SimBytes& packed, uint32_t plainSize) {
    // One byte more than announced: room to notice a stream that inflates to more.
    SimBytes out(size_t{plainSize} + 1);
    // Zeroed fields make zlib use its own allocation functions.
    z_stream strm{};
    if (inflateInit(&strm) != Z_OK) return std::nullopt;
    // The cast is there because zlib declares its input pointer without const by default; inflate
    // only reads from it.
    strm.next_in = const_cast<Bytef*>(packed.data());
    strm.avail_in = static_cast<uInt>(packed.size());
    strm.next_out = out.data();
    strm.avail_out = static_cast<uInt>(out.size());
    int result = inflate(&strm, Z_FINISH);
    const bool whole = result == Z_STREAM_END && strm.total_out == plainSize;
    // Runs before either return so that zlib's memory is released on failure too; the total was
    // read beforehand.
    inflateEnd(&strm);
    if (!whole) return std::nullopt;
    out.resize(plainSize);
    return out;
}

}  // namespace

SimDevice::SimDevice(PraxoSimulator& sim) : sim_(sim) {
    info_.ulDevID = 0x00010203;
    info_.devClass = 7;
    // A name without blanks: the UIN it makes is one the update server takes.
    const char name[] = "PRAXO";
    std::memcpy(info_.strName.data(), name, sizeof name);
    info_.ulHardwareVersion = 0x0102;
    info_.ulSoftwareVersion = 0x00030004;
    // The top byte holds the series and the lower 24 bits the number: 0x21 and 123456 give
    // 0x2101E240.
    info_.ulSerialNum = (0x21u << 24) | 123456;
    state_.devClass = info_.devClass;
    // Comes last because a simulator that is already running can call a handler as soon as it is
    // registered, and the handlers read the fields set above.
    Install();
}

// Replaces the simulator's own handlers for link query, ACK and go-on, but keeps those for data
// blocks and NAK, so blocks are still collected and repeated there. The handlers hold a pointer to
// this object, which must therefore outlive their use.
void SimDevice::Install() {
    using F = const SimFrame&;
    sim_.SetHandler(PF_CMD_LINK_QUERY, [this](SimContext& c, F) { OnLinkQuery(c); });
    sim_.SetHandler(PF_FRAME_ACK, [this](SimContext& c, F) { OnAck(c); });
    sim_.SetHandler(PF_FRAME_GO_ON, [this](SimContext& c, F) { OnGoOn(c); });
    sim_.SetHandler(PF_CMD_GET_INFO, [this](SimContext& c, F) { OnGetInfo(c); });
    sim_.SetHandler(PF_CMD_GET_STATE, [this](SimContext& c, F) { OnGetState(c); });
    sim_.SetHandler(PF_CMD_GET_NOTE_DATA, [this](SimContext& c, F f) { OnNoteData(c, f); });
    sim_.SetHandler(PF_CMD_88, [this](SimContext& c, F) { OnCommand88(c); });
    sim_.SetHandler(PF_CMD_DELETE_OBJECT, [this](SimContext& c, F f) { OnDelete(c, f); });
    sim_.SetHandler(PF_CMD_WRITE_OBJECT, [this](SimContext& c, F f) { OnWriteObject(c, f); });
    sim_.SetHandler(PF_CMD_READ_OBJECT, [this](SimContext& c, F f) { OnReadObject(c, f); });
    sim_.SetHandler(PF_CMD_FIND_FIRST, [this](SimContext& c, F f) { OnFindFirst(c, f); });
    sim_.SetHandler(PF_CMD_FIND_NEXT, [this](SimContext& c, F) { OnFindNext(c); });
    sim_.SetHandler(PF_CMD_GET_IMAGE, [this](SimContext& c, F) { OnImage(c); });
    sim_.SetHandler(PF_CMD_UPLOAD_TEXT, [this](SimContext& c, F f) { OnUploadText(c, f); });
    sim_.SetHandler(PF_CMD_SOFT_RESTART, [this](SimContext& c, F) { OnSoftRestart(c); });
    sim_.SetHandler(PF_CMD_READ_BLOCK, [this](SimContext& c, F f) { OnReadBlock(c, f); });
    sim_.SetHandler(PF_CMD_WRITE_BLOCK, [this](SimContext& c, F f) { OnWriteBlock(c, f); });
    sim_.SetHandler(PF_CMD_SHELL, [this](SimContext&, F f) { OnShell(f); });
    sim_.SetHandler(PF_CMD_RAW, [this](SimContext& c, F f) { OnRaw(c, f); });
}

// ---- configuration and inspection (test thread) ----

void SimDevice::SetInfo(const PF_DeviceInfo& info) {
    std::lock_guard lock(mutex_);
    info_ = info;
}

// Changes only the parts that are given. From serial 0x2101E240, series 5 gives 0x0501E240, and
// number 1 after that gives 0x05000001. Higher bits of either value are masked off, and a name
// longer than its field is cut.
void SimDevice::SetIdentity(const std::optional<std::string>& name, std::optional<uint32_t> series,
                            std::optional<uint32_t> number) {
    std::lock_guard lock(mutex_);
    if (name) {
        info_.strName.fill(0);
        std::memcpy(info_.strName.data(), name->data(),
                    std::min(name->size(), info_.strName.size()));
    }
    if (series) info_.ulSerialNum = (info_.ulSerialNum & 0x00FFFFFFu) | ((*series & 0xFFu) << 24);
    if (number) info_.ulSerialNum = (info_.ulSerialNum & 0xFF000000u) | (*number & 0x00FFFFFFu);
}

PF_DeviceInfo SimDevice::Info() const {
    std::lock_guard lock(mutex_);
    return info_;
}

// Once AddScan has been used, the scan count and the new-scan flag set here are overridden in each
// reply by those of the scan store.
void SimDevice::SetState(const PF_DeviceState& state) {
    std::lock_guard lock(mutex_);
    state_ = state;
}

// Size, flags and CRC are worked out from the data whatever the caller's record says, so the
// object is consistent and counts as plain. Numbers come from the same counter as for objects the
// host writes, and a deletion does not give one back.
uint16_t SimDevice::AddObject(PF_BinObject record, const SimBytes& data) {
    std::lock_guard lock(mutex_);
    record.ulSize = static_cast<uint32_t>(data.size());
    record.ulUncompressedSize = record.ulSize;
    record.ulFlags = 0;
    record.ulCRC32 = crc32(0, data.data(), static_cast<uInt>(data.size()));
    const uint16_t number = nextNumber_++;
    objects_[number] = SimObject{record, data, data};
    return number;
}

std::map<uint16_t, SimObject> SimDevice::Objects() const {
    std::lock_guard lock(mutex_);
    return objects_;
}

// Names need not be unique; the map is ordered, so the object with the lowest number wins. The
// result is a copy.
std::optional<SimObject> SimDevice::ObjectNamed(const std::string& name) const {
    std::lock_guard lock(mutex_);
    for (const auto& [number, object] : objects_) {
        if (object.record.Name() == name) return object;
    }
    return std::nullopt;
}

std::vector<SimWriteOutcome> SimDevice::WriteOutcomes() const {
    std::lock_guard lock(mutex_);
    return writeOutcomes_;
}

void SimDevice::SetNoteData(const SimBytes& data) {
    std::lock_guard lock(mutex_);
    noteData_ = data;
}

// The header's marker alone decides whether the transfer is sent after it; the two are not checked
// against each other.
void SimDevice::SetImage(const PF_ImageHeader& header, const SimBytes& transfer) {
    std::lock_guard lock(mutex_);
    imageHeader_ = header;
    imageTransfer_ = transfer;
}

void SimDevice::SetBlock(uint16_t number, const SimBytes& data) {
    std::lock_guard lock(mutex_);
    blocks_[number] = data;
}

std::map<uint16_t, SimBytes> SimDevice::Blocks() const {
    std::lock_guard lock(mutex_);
    return blocks_;
}

std::vector<uint32_t> SimDevice::BlockControls() const {
    std::lock_guard lock(mutex_);
    return blockControls_;
}

std::vector<std::string> SimDevice::ShellTexts() const {
    std::lock_guard lock(mutex_);
    return shellTexts_;
}

std::vector<std::string> SimDevice::UploadedTexts() const {
    std::lock_guard lock(mutex_);
    return uploadedTexts_;
}

void SimDevice::AddScan(const SimBytes& scan) {
    std::lock_guard lock(mutex_);
    // From the first scan on, the note command reads from the scan store instead of noteData_,
    // even after all scans have been read and removed.
    scanStore_ = true;
    scans_.push_back(scan);
    scanRead_.push_back(false);
}

size_t SimDevice::StoredScans() const {
    std::lock_guard lock(mutex_);
    return scans_.size();
}

std::optional<SimBytes> SimDevice::ClockSet() const {
    std::lock_guard lock(mutex_);
    return clockSet_;
}

void SimDevice::SetRestartLog(const SimBytes& bytes) {
    std::lock_guard lock(mutex_);
    restartLog_ = bytes;
}

// The script runs with both the device's and the simulator's mutex held, so it must not call back
// into functions that take either.
void SimDevice::SetRawScript(RawScript script) {
    std::lock_guard lock(mutex_);
    rawScript_ = std::move(script);
}

std::vector<SimBytes> SimDevice::RawRequests() const {
    std::lock_guard lock(mutex_);
    return rawRequests_;
}

void SimDevice::SetRestartSilence(Ms silence) {
    std::lock_guard lock(mutex_);
    restartSilence_ = silence;
}

void SimDevice::SetWriteWait(std::optional<uint32_t> ms) {
    std::lock_guard lock(mutex_);
    writeWait_ = ms;
}

void SimDevice::SetEndlessFind(bool endless) {
    std::lock_guard lock(mutex_);
    endlessFind_ = endless;
}

// Sets the number of failures still to come and does not add to it; 0 ends them. The same goes for
// deletes and restarts.
void SimDevice::FailNextWrites(int count) {
    std::lock_guard lock(mutex_);
    failWrites_ = count;
}

void SimDevice::FailNextDeletes(int count) {
    std::lock_guard lock(mutex_);
    failDeletes_ = count;
}

void SimDevice::FailNextRestarts(int count) {
    std::lock_guard lock(mutex_);
    failRestarts_ = count;
}

// With skip 2 and count 1, the first two searches work, the third finds nothing and the fourth
// works again. Only find-first requests count.
void SimDevice::MissFinds(int skip, int count) {
    std::lock_guard lock(mutex_);
    findsBeforeMisses_ = skip;
    missedFinds_ = count;
}

int SimDevice::Restarts() const {
    std::lock_guard lock(mutex_);
    return restarts_;
}

// ---- handlers (simulator thread) ----

bool SimDevice::Silent() const { return Clock::now() < silentUntil_; }

void SimDevice::OnLinkQuery(SimContext& c) {
    std::lock_guard lock(mutex_);
    // The simulator's own handler would answer during a restart; this check is what makes the link
    // look dead until the silence ends.
    if (Silent()) return;
    c.Reply(PF_CMD_LINK_QUERY, c.State().linkQueryPayload);
}

void SimDevice::OnGetInfo(SimContext& c) {
    std::lock_guard lock(mutex_);
    if (!Silent()) c.Reply(PF_CMD_GET_INFO, Encoded(info_));
}

void SimDevice::OnGetState(SimContext& c) {
    std::lock_guard lock(mutex_);
    if (Silent()) return;
    // The live scan figures go into a copy, so the state given to SetState stays as it was.
    PF_DeviceState state = state_;
    if (scanStore_) {
        state.usScanCount = static_cast<uint16_t>(scans_.size());
        state.bHasNewScan = scans_.empty() ? 0 : 1;
    }
    c.Reply(PF_CMD_GET_STATE, Encoded(state));
}

void SimDevice::OnNoteData(SimContext& c, const SimFrame& f) {
    std::lock_guard lock(mutex_);
    if (Silent()) return;
    SimBytes note = noteData_;
    if (scanStore_) {
        if (f.payload.size() < 2) return;
        // The top bit of the index is ignored, so 0x8002 asks for scan 2.
        const size_t index = GetU16(f.payload.data()) & 0x7FFFu;
        if (index >= scans_.size()) return;  // no such scan: no answer
        note = scans_[index];
        scanRead_[index] = true;
        // Scans are dropped only when the last unread one is fetched, so indexes stay valid while
        // the host works through them in any order. The scan being sent is already copied into
        // note.
        if (std::all_of(scanRead_.begin(), scanRead_.end(), [](bool read) { return read; })) {
            scans_.clear();
            scanRead_.clear();
        }
    }
    PF_NoteDataHeader header;
    header.size = static_cast<uint32_t>(note.size());
    // The ACK announces the size; the data itself is only armed and waits for the host's go-on.
    c.Reply(PF_FRAME_ACK, Encoded(header));
    ArmOutbound(c, note, true);
}

void SimDevice::OnCommand88(SimContext& c) {
    std::lock_guard lock(mutex_);
    if (Silent()) return;
    c.Reply(PF_FRAME_ACK);
    // The command is answered twice: once here and once more on the go-on.
    goOn_ = GoOn::Command88;
}

void SimDevice::OnDelete(SimContext& c, const SimFrame& f) {
    std::lock_guard lock(mutex_);
    if (Silent() || f.payload.size() < 2) return;
    const uint16_t number = GetU16(f.payload.data());
    if (!objects_.count(number)) return;  // nothing to delete: no answer
    // Nothing is erased yet. The number is kept until the go-on confirms the deletion in OnGoOn.
    deleteNumber_ = number;
    goOn_ = GoOn::Delete;
    c.Reply(PF_FRAME_ACK);
}

void SimDevice::OnWriteObject(SimContext& c, const SimFrame& f) {
    std::lock_guard lock(mutex_);
    if (Silent() || f.payload.size() < PF_BinObject::kWireSize) return;
    PF_BinObject::Wire wire;
    std::copy_n(f.payload.begin(), wire.size(), wire.begin());
    pendingRecord_ = PF_BinObject::Decode(wire);
    pendingObjectData_.clear();
    // The blocks of a transfer the host gave up on are not the start of this one.
    c.State().inboundActive = false;
    c.State().inbound.clear();
    goOn_ = GoOn::None;
    c.Reply(PF_FRAME_ACK);
    // With no bytes announced the host sends no blocks, so the transfer counts as complete right
    // away. Otherwise the blocks are gathered by the simulator's data handler until the host's
    // closing ACK.
    if (pendingRecord_.ulSize == 0) {
        InboundDone(c, {}, Inbound::Object);
    } else {
        inbound_ = Inbound::Object;
    }
}

void SimDevice::OnReadObject(SimContext& c, const SimFrame& f) {
    std::lock_guard lock(mutex_);
    if (Silent() || f.payload.size() < 6) return;
    const uint16_t number = GetU16(f.payload.data());
    if (number == kRegistryNumber) {
        ReplyRegistry(c, GetU32(f.payload.data() + 2) != 0);
        return;
    }
    const auto object = objects_.find(number);
    if (object == objects_.end()) return;
    c.Reply(PF_FRAME_ACK, Encoded(object->second.record));
    // The request is an object number followed by a 32-bit value; zero asks for the descriptor
    // alone. The data goes out as stored, possibly compressed or enciphered, which is what the
    // descriptor's size and CRC describe.
    if (GetU32(f.payload.data() + 2) != 0) ArmOutbound(c, object->second.stored, false);
}

void SimDevice::ReplyRegistry(SimContext& c, bool withData) {
    // The registry lists the descriptor of every stored object: a count at
    // byte 8, the descriptors one after another from byte 15.
    SimBytes data(15, 0);
    // Three objects give a count of 3 and a size of 15 plus three descriptors. The list is built
    // afresh for each request, so it follows writes and deletions.
    PutU16(&data[8], static_cast<uint16_t>(objects_.size()));
    for (const auto& [number, object] : objects_) {
        const PF_BinObject::Wire wire = object.record.Encode();
        data.insert(data.end(), wire.begin(), wire.end());
    }
    PF_BinObject record;
    record.Type = 1;
    record.SetName("REGISTRY");
    record.ulSize = static_cast<uint32_t>(data.size());
    record.ulUncompressedSize = record.ulSize;
    c.Reply(PF_FRAME_ACK, Encoded(record));
    if (withData) ArmOutbound(c, data, false);
}

std::vector<uint16_t> SimDevice::Matching() const {
    std::vector<uint16_t> numbers;
    const std::string name = pattern_.Name();
    // Type 0 or 255 (undefined) and an empty name match anything.
    const bool anyType = pattern_.Type == 0 || pattern_.Type == 0xFF;
    // The map's order makes the results rise by object number.
    for (const auto& [number, object] : objects_) {
        if (!anyType && object.record.Type != pattern_.Type) continue;
        if (!name.empty() && object.record.Name() != name) continue;
        numbers.push_back(number);
    }
    return numbers;
}

void SimDevice::OnFindFirst(SimContext& c, const SimFrame& f) {
    std::lock_guard lock(mutex_);
    if (Silent() || f.payload.size() < PF_BinObject::kWireSize) return;
    PF_BinObject::Wire wire;
    std::copy_n(f.payload.begin(), wire.size(), wire.begin());
    pattern_ = PF_BinObject::Decode(wire);
    // The matches are fixed at this moment; an object deleted during the search is still reported
    // by a later find-next.
    found_ = Matching();
    foundNext_ = 0;
    if (missedFinds_ > 0) {
        if (findsBeforeMisses_ > 0) {
            --findsBeforeMisses_;
        } else {
            --missedFinds_;
            found_.clear();
        }
    }
    ReplyFound(c, PF_CMD_FIND_FIRST);
}

void SimDevice::OnFindNext(SimContext& c) {
    std::lock_guard lock(mutex_);
    if (Silent()) return;
    if (endlessFind_) {
        // Repeats the same number for ever and never says the search is over, to try a host that
        // loops until it is told so.
        c.Reply(PF_CMD_FIND_NEXT, U16Payload(found_.empty() ? 1 : found_.front()));
        return;
    }
    ReplyFound(c, PF_CMD_FIND_NEXT);
}

void SimDevice::ReplyFound(SimContext& c, uint8_t command) {
    if (foundNext_ >= found_.size()) {
        c.Reply(command, U16Payload(kNotFound));
        return;
    }
    // If objects 4 and 9 match, find-first answers 4, the first find-next 9, and those after it
    // not found.
    c.Reply(command, U16Payload(found_[foundNext_++]));
}

void SimDevice::OnImage(SimContext& c) {
    std::lock_guard lock(mutex_);
    if (Silent()) return;
    c.Reply(PF_FRAME_DATA, Encoded(imageHeader_));
    // No go-on is involved here: the host's ACK of this header starts the picture in OnAck, unless
    // the marker says there is none.
    imageArmed_ = imageHeader_.marker != PF_ImageHeader::kNoImage;
}

void SimDevice::OnUploadText(SimContext& c, const SimFrame& f) {
    std::lock_guard lock(mutex_);
    if (Silent() || f.payload.size() < 4) return;
    c.Reply(PF_FRAME_ACK);
    // An empty text is recorded at once. Any other is recorded when the host's closing ACK
    // arrives, and neither case gets a second answer.
    if (GetU32(f.payload.data()) == 0) {
        uploadedTexts_.emplace_back();
    } else {
        inbound_ = Inbound::Text;
    }
}

void SimDevice::OnSoftRestart(SimContext& c) {
    std::lock_guard lock(mutex_);
    if (Silent()) return;
    c.Reply(PF_FRAME_ACK);
    ++restarts_;
    // A restart forgets whatever step the host had left to confirm.
    goOn_ = GoOn::None;
    inbound_ = Inbound::None;
    if (failRestarts_ > 0) {
        --failRestarts_;
        // A failed restart leaves the device silent for good, since no later time passes this
        // limit; its ACK has already been queued.
        silentUntil_ = Clock::time_point::max();
        return;
    }
    silentUntil_ = Clock::now() + restartSilence_;
    // The log bytes become due when the silence ends, as output of a device that has come up
    // again.
    if (!restartLog_.empty()) c.SendRawAfter(restartSilence_, restartLog_);
}

void SimDevice::OnReadBlock(SimContext& c, const SimFrame& f) {
    std::lock_guard lock(mutex_);
    if (Silent() || f.payload.size() < 2) return;
    const uint16_t number = GetU16(f.payload.data());
    const auto block = blocks_.find(number);
    // An unknown block gets no answer at all, so the host has to notice by its own timeout.
    if (block == blocks_.end()) return;
    PF_BlockRecord record;
    record.number = number;
    record.size = static_cast<uint32_t>(block->second.size());
    c.Reply(PF_FRAME_ACK, Encoded(record));
    ArmOutbound(c, block->second, false);
}

void SimDevice::OnWriteBlock(SimContext& c, const SimFrame& f) {
    std::lock_guard lock(mutex_);
    if (Silent() || f.payload.size() < 8) return;
    const uint32_t number = GetU32(f.payload.data());
    c.Reply(PF_FRAME_ACK);
    // Numbers from this limit up are control codes: they are acknowledged and recorded, but no
    // data follows them.
    if (number >= kBlockControlFirst) {
        blockControls_.push_back(number);
        return;
    }
    pendingBlock_ = static_cast<uint16_t>(number);
    if (GetU32(f.payload.data() + 4) == 0) {
        InboundDone(c, {}, Inbound::Block);
    } else {
        inbound_ = Inbound::Block;
    }
}

void SimDevice::OnShell(const SimFrame& f) {
    std::lock_guard lock(mutex_);
    if (Silent()) return;
    // The text ends at the first zero byte or at the end of the payload, and one trailing "\n\r",
    // in that order, is removed: "create\n\r" is recorded as "create". The host gets no answer.
    std::string text(f.payload.begin(), std::find(f.payload.begin(), f.payload.end(), 0));
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\n\r") == 0)
        text.resize(text.size() - 2);
    shellTexts_.push_back(text);
    if (text == "create") {
        std::erase_if(objects_,
                      [](const auto& entry) { return IsFirmwareType(entry.second.record.Type); });
    }
}

void SimDevice::OnRaw(SimContext& c, const SimFrame& f) {
    std::lock_guard lock(mutex_);
    if (Silent()) return;
    rawRequests_.push_back(f.payload);
    // The replies are sent in the order given with no pause between them; an empty list leaves the
    // request unanswered.
    const std::vector<SimFrame> replies =
        rawScript_ ? rawScript_(f.payload) : DefaultRawReply(f.payload);
    for (const SimFrame& reply : replies) c.Reply(reply.type, reply.payload);
}

std::vector<SimFrame> SimDevice::DefaultRawReply(const SimBytes& request) {
    constexpr uint32_t kExecute = 0x301;
    constexpr uint32_t kSetDateTime = 0x304;
    if (request.size() < 4) return {};
    const uint32_t code = GetU32(request.data());
    // Every reply starts with the request's own four code bytes. After them comes the answer text
    // for kExecute, or a 32-bit status for the others.
    SimBytes reply(request.begin(), request.begin() + 4);
    const auto status = [&reply](uint32_t value) {
        reply.resize(8);
        PutU32(&reply[4], value);
    };
    if (code == kExecute) {
        const std::string answer = kRawCommandAnswer;
        reply.insert(reply.end(), answer.begin(), answer.end());
    } else if (code == kSetDateTime && request.size() >= 12) {
        clockSet_ = SimBytes(request.begin() + 4, request.begin() + 12);
        status(0);
    } else {
        status(1);
    }
    return {SimFrame{PF_CMD_RAW, reply}};
}

void SimDevice::OnAck(SimContext& c) {
    std::lock_guard lock(mutex_);
    // Silence is tested first, because StepOutbound would move the transfer on. The rest follows
    // by precedence: a block of ours acknowledged, then the end of the host's transfer, then the
    // picture.
    if (Silent() || c.StepOutbound()) return;
    if (auto data = c.FinishInbound()) {
        InboundDone(c, std::move(*data), inbound_);
    } else if (imageArmed_) {
        // The host acknowledged the picture's header: the picture follows.
        imageArmed_ = false;
        ArmOutbound(c, imageTransfer_, false);
        // ArmOutbound sets goOn_ to wait for a go-on, but the picture starts right here, so the
        // note is taken back.
        goOn_ = GoOn::None;
        c.StartArmedOutbound();
    }
}

void SimDevice::OnGoOn(SimContext& c) {
    std::lock_guard lock(mutex_);
    if (Silent()) return;
    const GoOn what = goOn_;
    // Cleared before acting, so a repeated go-on cannot delete or store twice.
    goOn_ = GoOn::None;
    switch (what) {
        case GoOn::Delete:
            if (failDeletes_ > 0) {
                // A failed deletion keeps the object and sends nothing, so the host is left
                // without its second ACK.
                --failDeletes_;
                break;
            }
            objects_.erase(deleteNumber_);
            c.Reply(PF_FRAME_ACK);
            break;
        case GoOn::WriteObject: {
            // Storing happens only now, after the data was acknowledged; the ACK carries the
            // result, 0 for success.
            const int32_t result = StoreWrittenObject(pendingObjectData_);
            writeOutcomes_.push_back({pendingRecord_.Name(), result});
            c.Reply(PF_FRAME_ACK, I32Payload(result));
            break;
        }
        case GoOn::Command88:
            c.Reply(PF_FRAME_ACK);
            break;
        case GoOn::Outbound:
        case GoOn::None:
            // Data armed by a command, or from outside one (the console, a link test).
            c.StartArmedOutbound();
            break;
    }
}

// Expects the device's mutex to be held. It replaces both an unfinished outbound transfer and a
// pending delete or write, so only the latest command is carried out on go-on.
void SimDevice::ArmOutbound(SimContext& c, const SimBytes& data, bool secondClosingAck) {
    SimDeviceState& s = c.State();
    s.outbound = data;
    s.outboundArmed = true;
    s.outboundActive = false;
    s.secondClosingAck = secondClosingAck;
    goOn_ = GoOn::Outbound;
}

void SimDevice::InboundDone(SimContext& c, SimBytes data, Inbound what) {
    inbound_ = Inbound::None;
    // A zero-length transfer has no blocks and no closing ACK from the host:
    // the answer comes straight after the command's own ACK.
    const bool empty = data.empty();
    // Relies on the flag taken above, because the switch below moves the data away before it
    // answers.
    const auto answer = [&](const SimBytes& payload) {
        if (empty) {
            c.ReplyAfter(kSimSecondAnswerPause, PF_FRAME_ACK, payload);
        } else {
            c.Reply(PF_FRAME_ACK, payload);
        }
    };
    switch (what) {
        case Inbound::Text:
            uploadedTexts_.emplace_back(data.begin(), data.end());
            break;
        case Inbound::Block:
            blocks_[pendingBlock_] = std::move(data);
            answer({});
            break;
        case Inbound::Object:
            pendingObjectData_ = std::move(data);
            goOn_ = GoOn::WriteObject;
            // The object is not checked or stored yet; that waits for the go-on. The optional
            // number tells the host how many milliseconds to allow for it.
            answer(writeWait_ ? I32Payload(static_cast<int32_t>(*writeWait_)) : SimBytes());
            break;
        case Inbound::None:
            break;
    }
}

int32_t SimDevice::StoreWrittenObject(const SimBytes& data) {
    const PF_BinObject& r = pendingRecord_;
    if (failWrites_ > 0) {
        --failWrites_;
        return kWriteBadData;
    }
    // Size and CRC describe the bytes as they crossed the line, so both are checked before
    // deciphering or inflating.
    if (data.size() != r.ulSize) return kWriteSizeMismatch;
    if (crc32(0, data.data(), static_cast<uInt>(data.size())) != r.ulCRC32) return kWriteBadCrc;
    SimBytes bytes = data;
    if (r.ulFlags & PF_BinObject::kFlagEnciphered) {
        const auto key = SimObjectKeyForType(r.Type);
        if (!key) return kWriteNoKey;
        // CBC works on whole blocks of 16 bytes, so any other length cannot be enciphered data.
        if (bytes.size() % 16 != 0) return kWriteBadData;
        bytes = DecipherCbc(bytes, *key);
    }
    SimBytes plain;
    if (r.ulFlags & PF_BinObject::kFlagCompressed) {
        // The announced size decides how much memory InflateExactly allocates, so it is limited
        // first.
        if (r.ulUncompressedSize > kMaxPlainSize) return kWriteBadData;
        // Padding left over from enciphering does no harm here: inflate stops at the end of the
        // stream and ignores what follows.
        auto inflated = InflateExactly(bytes, r.ulUncompressedSize);
        if (!inflated) return kWriteBadData;
        plain = std::move(*inflated);
    } else {
        // Enciphering pads to whole blocks; the plain size says where the object ends.
        if (r.ulFlags & PF_BinObject::kFlagEnciphered) {
            if (r.ulUncompressedSize > bytes.size()) return kWriteBadData;
            // A plain object of 100 bytes is enciphered as 112; cutting back to 100 removes the
            // padding.
            bytes.resize(r.ulUncompressedSize);
        }
        plain = std::move(bytes);
    }
    // Keeps both forms: the bytes as received for reading back, and the plain ones for inspection.
    // A written object gets a new number even if its name is already in use.
    objects_[nextNumber_++] = SimObject{r, data, std::move(plain)};
    return 0;
}
