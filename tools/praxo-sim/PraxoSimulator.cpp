/*
 * Runs the device end of a pseudo-terminal on one thread: bytes read from the line pass through
 * the frame receiver, then the fault plan, then the handler for the frame's type. Handlers do not
 * write to the line themselves; their answers join a queue ordered by due time, which the same
 * thread empties. One mutex guards the device state, the records, the handlers and the queue. It
 * is held while handlers and the trace run, but not during reads, writes or the sleeps that
 * imitate a slow line. Closing the line on request is also left to that thread, because it may be
 * using the descriptor.
 */
#include "tools/praxo-sim/PraxoSimulator.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "device_link/ByteOrder.h"

namespace {

using Clock = std::chrono::steady_clock;

// Frames normally leave with address 0. The trace note in QueueFrame spells this number out as
// text, so the two must change together.
constexpr uint8_t kForeignAddress = 5;

const char* TypeName(uint8_t type) {
    switch (type) {
        case PF_CMD_LINK_QUERY:
            return "link query";
        case PF_FRAME_DATA:
            return "data";
        case PF_FRAME_ACK:
            return "ack";
        case PF_FRAME_NAK:
            return "nak";
        case PF_FRAME_BUSY:
            return "busy";
        case PF_FRAME_GO_ON:
            return "go on";
        case PF_CMD_RAW:
            return "raw";
        default:
            return "command";
    }
}

std::string Describe(const char* direction, uint8_t type, size_t length,
                     const std::string& note = {}) {
    // The buffer only has to hold the fixed part; the note is appended as a string afterwards, so
    // a long note is not cut off.
    char text[96];
    snprintf(text, sizeof text, "%s %02X %s, %zu bytes", direction, type, TypeName(type), length);
    return note.empty() ? text : std::string(text) + " [" + note + "]";
}

// Spoils the check so the frame fails on arrival: a check byte that was
// stuffed becomes a plain 0x00, any other has a bit flipped (never into a
// start or escape byte, which would change the frame's shape instead).
void SpoilCheck(SimBytes& frame) {
    // An escape in the second-to-last place means the check byte went out as a two-byte pair.
    // Dropping one byte and overwriting the other leaves a single plain byte, so the frame keeps
    // its length once unstuffed.
    if (frame.size() >= 2 && frame[frame.size() - 2] == kFrameEscape) {
        frame.pop_back();
        frame.back() = 0x00;
        return;
    }
    uint8_t& last = frame.back();
    const uint8_t flipped = last ^ 0x01;
    last = (flipped == kFrameStart || flipped == kFrameEscape) ? last ^ 0x02 : flipped;
}

}  // namespace

size_t SimRecords::CountReceived(uint8_t type) const {
    return std::count_if(received.begin(), received.end(),
                         [type](const SimFrame& f) { return f.type == type; });
}

SimDeviceState& SimContext::State() { return sim_.state_; }
SimRecords& SimContext::Records() { return sim_.records_; }
// The answering functions go straight to the queue without locking: the simulator's mutex is
// already held while a handler runs, and it is not recursive.
void SimContext::Reply(uint8_t type, const SimBytes& payload) { sim_.QueueFrame(type, payload); }
void SimContext::ReplyAfter(std::chrono::milliseconds delay, uint8_t type,
                            const SimBytes& payload) {
    sim_.QueueFrame(type, payload, delay);
}
void SimContext::SendRawAfter(std::chrono::milliseconds delay, const SimBytes& bytes) {
    sim_.QueueBytes(bytes, delay);
}

PraxoSimulator::PraxoSimulator() {
    // Non-blocking mode lets WriteAll see a full line as EAGAIN and wait for room and for a stop
    // at the same time, instead of hanging inside write.
    const int fd = pty_.MasterFd();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    InstallLinkHandlers();
}

// The thread uses nearly every member, so it has to be joined before they are destroyed.
PraxoSimulator::~PraxoSimulator() { Stop(); }

void PraxoSimulator::Start() {
    if (thread_.joinable()) return;
    // The stop event stays set once signalled; without the reset, a thread started after an
    // earlier Stop would end at its first wait.
    stop_.Reset();
    thread_ = std::thread(&PraxoSimulator::Run, this);
}

void PraxoSimulator::Stop() {
    // Makes a second Stop harmless. Stop must not be called from a handler or the trace, since the
    // thread would then join itself.
    if (!thread_.joinable()) return;
    stop_.Set();
    thread_.join();
}

void PraxoSimulator::SetHandler(uint8_t type, Handler handler) {
    std::lock_guard lock(mutex_);
    if (handler) {
        handlers_[type] = std::move(handler);
    } else {
        handlers_.erase(type);
    }
}

void PraxoSimulator::SetTrace(Trace trace) {
    std::lock_guard lock(mutex_);
    trace_ = std::move(trace);
}

void PraxoSimulator::Configure(const std::function<void(SimDeviceState&)>& change) {
    std::lock_guard lock(mutex_);
    change(state_);
}

void PraxoSimulator::SetLinkBlockSize(uint16_t size) {
    Configure([size](SimDeviceState& s) {
        if (s.linkQueryPayload.size() < 6) s.linkQueryPayload.resize(6);
        praxo_wire::PutU16(s.linkQueryPayload.data() + 4, size);
    });
}

void PraxoSimulator::SetSendBlockSize(uint16_t size) {
    Configure([size](SimDeviceState& s) { s.sendBlockSize = size; });
}

// Replaces whatever was queued before. A transfer under way is dropped as well, because its offset
// and block length refer to the old data.
void PraxoSimulator::QueueOutbound(const SimBytes& data) {
    Configure([&data](SimDeviceState& s) {
        s.outbound = data;
        s.outboundArmed = true;
        s.outboundActive = false;
    });
}

void PraxoSimulator::SendFrame(uint8_t type, const SimBytes& payload) {
    std::lock_guard lock(mutex_);
    QueueFrame(type, payload);
}

void PraxoSimulator::SendRaw(const SimBytes& bytes) {
    std::lock_guard lock(mutex_);
    QueueBytes(bytes, Ms(0));
}

// Only leaves a request and wakes the thread. Run closes the line after flushing what is already
// due, so a frame sent just before this call still gets its chance to go out.
void PraxoSimulator::CloseLine() {
    std::lock_guard lock(mutex_);
    closeRequested_ = true;
    wake_.Set();
}

SimRecords PraxoSimulator::Records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

void PraxoSimulator::ClearRecords() {
    std::lock_guard lock(mutex_);
    // The line closes once, so a cleared flag would not be set again and a later wait for it would
    // run into its timeout.
    const bool closed = records_.lineClosed;
    records_ = SimRecords();
    records_.lineClosed = closed;
}

// The condition is checked at once, after each chunk read from the host, when the line closes and
// at the deadline. It runs with the mutex held, so it must look at the records it is given and not
// call Records().
bool PraxoSimulator::WaitUntil(const std::function<bool(const SimRecords&)>& done,
                               Ms timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(records_); });
}

void PraxoSimulator::InstallLinkHandlers() {
    handlers_[PF_CMD_LINK_QUERY] = [](SimContext& c, const SimFrame&) {
        c.Reply(PF_CMD_LINK_QUERY, c.State().linkQueryPayload);
    };
    handlers_[PF_FRAME_DATA] = [](SimContext& c, const SimFrame& frame) {
        SimDeviceState& s = c.State();
        // The first block after a finished transfer opens a new one. The block sizes are cleared
        // here and not at the end, so those of a completed transfer stay readable until the next
        // begins.
        if (!s.inboundActive) {
            s.inboundActive = true;
            s.inbound.clear();
            c.Records().inboundBlockSizes.clear();
        }
        s.inbound.insert(s.inbound.end(), frame.payload.begin(), frame.payload.end());
        c.Records().inboundBlockSizes.push_back(frame.payload.size());
        c.Reply(PF_FRAME_ACK);
    };
    handlers_[PF_FRAME_ACK] = [](SimContext& c, const SimFrame&) {
        // An ACK can mean two things: the next block is wanted, or the host has finished its own
        // transfer. A running outbound transfer takes precedence.
        if (!c.StepOutbound()) c.FinishInbound();
    };
    handlers_[PF_FRAME_NAK] = [](SimContext& c, const SimFrame&) {
        SimDeviceState& s = c.State();
        if (!s.outboundActive) return;
        // The offset moves only on an ACK, so a NAK finds the refused block still described by
        // offset and length and sends it again.
        const auto begin = s.outbound.begin() + static_cast<ptrdiff_t>(s.outboundOffset);
        c.Reply(PF_FRAME_DATA, SimBytes(begin, begin + static_cast<ptrdiff_t>(s.outboundBlock)));
    };
    handlers_[PF_FRAME_GO_ON] = [](SimContext& c, const SimFrame&) { c.StartArmedOutbound(); };
}

bool SimContext::StartArmedOutbound() {
    SimDeviceState& s = State();
    if (!s.outboundArmed) return false;
    s.outboundArmed = false;
    s.outboundActive = true;
    s.outboundOffset = 0;
    s.outboundBlock = 0;
    sim_.SendNextOutboundBlock(*this);
    return true;
}

bool SimContext::StepOutbound() {
    SimDeviceState& s = State();
    if (!s.outboundActive) return false;
    s.outboundOffset += s.outboundBlock;
    sim_.SendNextOutboundBlock(*this);
    return true;
}

std::optional<SimBytes> SimContext::FinishInbound() {
    SimDeviceState& s = State();
    if (!s.inboundActive) return std::nullopt;
    // The host's empty ACK ends the transfer it sent.
    s.inboundActive = false;
    SimBytes data = std::move(s.inbound);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly for the next
    // transfer.
    s.inbound.clear();
    Records().completedInbound.push_back(data);
    return data;
}

void PraxoSimulator::SendNextOutboundBlock(SimContext& c) {
    SimDeviceState& s = c.State();
    // With 10000 bytes and blocks of 4000, the offsets run 0, 4000, 8000 with lengths 4000, 4000,
    // 2000; the ACK for the last block brings the offset to 10000 and the closing ACK goes out.
    // Empty data gets the closing ACK at once.
    if (s.outboundOffset >= s.outbound.size()) {
        s.outboundActive = false;
        ++c.Records().completedOutbound;
        c.Reply(PF_FRAME_ACK);
        if (s.secondClosingAck) c.ReplyAfter(kSimSecondAnswerPause, PF_FRAME_ACK);
        // The second ACK is asked for per transfer, so the next one starts without it.
        s.secondClosingAck = false;
        return;
    }
    s.outboundBlock = std::min<size_t>(s.sendBlockSize, s.outbound.size() - s.outboundOffset);
    const auto begin = s.outbound.begin() + static_cast<ptrdiff_t>(s.outboundOffset);
    c.Reply(PF_FRAME_DATA, SimBytes(begin, begin + static_cast<ptrdiff_t>(s.outboundBlock)));
}

void PraxoSimulator::Run() {
    uint8_t chunk[4096];
    for (;;) {
        platform::Milliseconds timeout = platform::kInfinite;
        int fd = -1;
        {
            std::lock_guard lock(mutex_);
            if (!pending_.empty()) {
                // An overdue entry gives 0, not a negative wait. The cast rounds down to whole
                // milliseconds, so the wait may end slightly early; FlushDue then finds nothing
                // due and the loop goes round again.
                timeout = std::max(
                    Ms(0), std::chrono::duration_cast<Ms>(pending_.front().due - Clock::now()));
            }
            fd = pty_.MasterFd();
        }
        // The result is the position in this list: 0 stop, 1 wake, 2 data from the host. A closed
        // line keeps its place as an empty entry, so the thread goes on serving stop and wake.
        const int woke = platform::WaitAny(
            {stop_, wake_, fd >= 0 ? platform::Waitable(fd, POLLIN) : platform::Waitable::None()},
            timeout);
        if (woke == 0 || woke == platform::kWaitFailed) break;
        if (woke == 2) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n > 0) {
                // With a line limit the bytes count as received only once they have crossed it.
                PaceLine(rxLineFree_, static_cast<size_t>(n));
                std::lock_guard lock(mutex_);
                for (ssize_t i = 0; i < n; ++i) OnLineByte(chunk[i]);
                changed_.notify_all();
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                std::lock_guard lock(mutex_);
                Log("line hung up");
                CloseMaster();
            }
        }
        FlushDue();
        std::lock_guard lock(mutex_);
        // Comes after FlushDue so that answers already due leave before the line goes; entries due
        // later are discarded by CloseMaster.
        if (closeRequested_ && pty_.MasterFd() >= 0) {
            Log("closing the line");
            CloseMaster();
        }
    }
}

void PraxoSimulator::OnLineByte(uint8_t byte) {
    switch (receiver_.Feed(byte)) {
        case FrameReceiver::Step::Outside:
            records_.strayBytes.push_back(byte);
            break;
        case FrameReceiver::Step::Error:
            ++records_.receiveErrors;
            Log("rx bad frame");
            break;
        case FrameReceiver::Step::Good: {
            // The payload is copied out of the receiver, so the records keep their own data while
            // the receiver goes on to later frames.
            SimFrame frame{receiver_.Type(),
                           SimBytes(receiver_.Payload(), receiver_.Payload() + receiver_.Length())};
            OnFrame(frame);
            break;
        }
        default:
            break;
    }
}

void PraxoSimulator::OnFrame(const SimFrame& frame) {
    // Recorded before the fault plan decides, so tests also see frames the device then ignores.
    // The plan is asked once for each good frame, the host's ACKs and NAKs included.
    records_.received.push_back(frame);
    const SimFaultPlan::RequestDecision decision = faults_.OnRequest();
    switch (decision.fate) {
        case SimFaultPlan::Fate::CloseLine:
            Log(Describe("rx", frame.type, frame.payload.size(), "line will close"));
            closeRequested_ = true;
            return;
        case SimFaultPlan::Fate::Drop:
            Log(Describe("rx", frame.type, frame.payload.size(), "ignored"));
            return;
        case SimFaultPlan::Fate::Busy: {
            Log(Describe("rx", frame.type, frame.payload.size(), "answered busy"));
            SimBytes wait;
            if (decision.busyWait) {
                wait.resize(4);
                praxo_wire::PutU32(wait.data(), *decision.busyWait);
            }
            QueueFrame(PF_FRAME_BUSY, wait);
            return;
        }
        case SimFaultPlan::Fate::Handle:
            break;
    }
    Log(Describe("rx", frame.type, frame.payload.size()));
    const auto handler = handlers_.find(frame.type);
    if (handler == handlers_.end()) {
        Log("   no handler: not answered");
        return;
    }
    SimContext context(*this);
    handler->second(context, frame);
}

void PraxoSimulator::SetLineRate(uint32_t baud, uint32_t bitsPerByte) {
    // Widened to 64 bits before multiplying, since 11 * 1000000000 exceeds 32 bits. 115200 baud
    // with 11 bits gives 95486 ns a byte, so a block of 4000 bytes takes about 382 ms.
    nanosPerByte_ = baud == 0 ? 0 : uint64_t{bitsPerByte} * 1000000000u / baud;
}

std::chrono::nanoseconds PraxoSimulator::LineTime(size_t count) const {
    return std::chrono::nanoseconds(nanosPerByte_.load() * count);
}

void PraxoSimulator::PaceLine(Clock::time_point& lineFree, size_t count) {
    const auto time = LineTime(count);
    if (time.count() == 0) return;
    // An idle line starts counting now, a busy one from when it becomes free. If it is busy for
    // another 3 ms and the bytes take 10 ms, the wait is 13 ms.
    lineFree = std::max(lineFree, Clock::now()) + time;
    std::this_thread::sleep_until(lineFree);
}

void PraxoSimulator::QueueFrame(uint8_t type, const SimBytes& payload, Ms extraDelay) {
    SimFaultPlan::SendFaults faults = faults_.OnSend();
    SimBytes frame(FrameBufferSize(kMaxLongPayload));
    const int n = BuildFrame(frame, payload.data(), faults.foreignAddress ? kForeignAddress : 0,
                             type, static_cast<uint16_t>(payload.size()));
    if (n < 0) {
        Log(Describe("tx", type, payload.size(), "too long, not sent"));
        return;
    }
    frame.resize(static_cast<size_t>(n));
    std::string note;
    // The order of the faults matters: the bad escape goes in at index 1, which is right after the
    // start byte only while no stray bytes have been put in front.
    if (faults.badCrc) {
        SpoilCheck(frame);
        note = "bad crc";
    }
    if (faults.badStuffing) {
        // An escape followed by a byte that is no escape code, right after the start byte.
        frame.insert(frame.begin() + 1, {kFrameEscape, 0x41});
        note += note.empty() ? "bad stuffing" : ", bad stuffing";
    }
    if (faults.foreignAddress) note += note.empty() ? "to address 5" : ", to address 5";
    if (faults.delay.count() > 0)
        note += (note.empty() ? "" : ", ") + std::to_string(faults.delay.count()) + " ms late";
    if (!faults.strayBefore.empty()) {
        note += (note.empty() ? "" : ", ") + std::to_string(faults.strayBefore.size()) +
                " stray bytes first";
        frame.insert(frame.begin(), faults.strayBefore.begin(), faults.strayBefore.end());
    }
    // Counted when queued, not when written, so a delayed frame shows up here before the host can
    // have seen it.
    records_.sentTypes.push_back(type);
    Log(Describe("tx", type, payload.size(), note));
    QueueBytes(std::move(frame), faults.delay + extraDelay);
}

void PraxoSimulator::QueueBytes(SimBytes bytes, Ms delay) {
    const auto due = Clock::now() + delay;
    // Keep the queue ordered by due time; equal times keep their order.
    const auto at = std::upper_bound(pending_.begin(), pending_.end(), due,
                                     [](auto t, const Pending& p) { return t < p.due; });
    pending_.insert(at, Pending{due, std::move(bytes)});
    // The thread may be sleeping towards a later due time, or with no limit; waking it makes it
    // work out the timeout afresh.
    wake_.Set();
}

void PraxoSimulator::FlushDue() {
    std::vector<Pending> due;
    int fd;
    {
        // Because the queue is ordered, the entries due form a prefix. They are moved out under
        // the lock and written without it, so a slow line does not hold up threads that want the
        // state.
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        auto end = pending_.begin();
        while (end != pending_.end() && end->due <= now) ++end;
        due.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(end));
        pending_.erase(pending_.begin(), end);
        fd = pty_.MasterFd();
    }
    if (fd < 0) return;
    for (const Pending& p : due) {
        PaceLine(txLineFree_, p.bytes.size());
        if (!WriteAll(p.bytes)) return;
    }
}

bool PraxoSimulator::WriteAll(const SimBytes& bytes) {
    const int fd = pty_.MasterFd();
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        // EAGAIN and EINTR lead to the wait below. A second without room, or a stop, gives up on
        // the rest of the bytes.
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        // The line is full: wait for room, but never past a stop.
        if (platform::WaitAny({stop_, platform::Waitable(fd, POLLOUT)}, Ms(1000)) != 1)
            return false;
    }
    return true;
}

// Called with the mutex held. Answers still waiting are dropped, and threads in WaitUntil are
// woken to see lineClosed.
void PraxoSimulator::CloseMaster() {
    pty_.CloseMaster();
    pending_.clear();
    records_.lineClosed = true;
    changed_.notify_all();
}

void PraxoSimulator::Log(const std::string& line) {
    if (trace_) trace_(line);
}
