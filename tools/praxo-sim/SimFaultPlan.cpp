/*
 * Keeps queued faults and gives them out once. The setters fill counters, and OnRequest and OnSend
 * use them up, for frames that come in and go out respectively. One mutex guards the whole plan,
 * so setters and hooks may run on different threads.
 */
#include "tools/praxo-sim/SimFaultPlan.h"

void SimFaultPlan::BadCrc(int frames) {
    std::lock_guard lock(mutex_);
    badCrc_ += frames;
}

void SimFaultPlan::BadStuffing(int frames) {
    std::lock_guard lock(mutex_);
    badStuffing_ += frames;
}

void SimFaultPlan::ForeignAddress(int frames) {
    std::lock_guard lock(mutex_);
    foreignAddress_ += frames;
}

// Replaces what was queued, where most setters add: one delay_ serves every delayed frame.
void SimFaultPlan::DelayReplies(int frames, Ms delay) {
    std::lock_guard lock(mutex_);
    delayed_ = frames;
    delay_ = delay;
}

void SimFaultPlan::StrayBytes(const Bytes& bytes) {
    std::lock_guard lock(mutex_);
    stray_.insert(stray_.end(), bytes.begin(), bytes.end());
}

void SimFaultPlan::DropRequests(int requests) {
    std::lock_guard lock(mutex_);
    drop_ += requests;
}

void SimFaultPlan::Busy(int requests, std::optional<uint32_t> waitMs) {
    std::lock_guard lock(mutex_);
    busy_ = requests;
    busyWait_ = waitMs;
}

void SimFaultPlan::CloseLineOnRequest() {
    std::lock_guard lock(mutex_);
    closeLine_ = true;
}

void SimFaultPlan::Clear() {
    std::lock_guard lock(mutex_);
    badCrc_ = badStuffing_ = foreignAddress_ = delayed_ = drop_ = busy_ = 0;
    stray_.clear();
    busyWait_.reset();
    closeLine_ = false;
}

// Works on a guarded counter, so the caller must hold mutex_.
bool SimFaultPlan::Take(int& counter) {
    if (counter <= 0) return false;
    --counter;
    return true;
}

SimFaultPlan::RequestDecision SimFaultPlan::OnRequest() {
    std::lock_guard lock(mutex_);
    // A close wins over a drop, and a drop over busy; a losing fault stays queued. After
    // DropRequests(1) and Busy(2), one request is dropped and the next two get busy.
    if (closeLine_) {
        closeLine_ = false;
        return {Fate::CloseLine, {}};
    }
    if (Take(drop_)) return {Fate::Drop, {}};
    if (Take(busy_)) return {Fate::Busy, busyWait_};
    return {};
}

SimFaultPlan::SendFaults SimFaultPlan::OnSend() {
    std::lock_guard lock(mutex_);
    // The counters are taken independently, so one frame can carry several faults.
    SendFaults faults;
    faults.badCrc = Take(badCrc_);
    faults.badStuffing = Take(badStuffing_);
    faults.foreignAddress = Take(foreignAddress_);
    if (Take(delayed_)) faults.delay = delay_;
    faults.strayBefore.swap(stray_);
    return faults;
}
