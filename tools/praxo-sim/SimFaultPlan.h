// What the simulated device does wrong, and when: faults are queued by a test
// (or the simulator's console) and consumed as frames come in and go out. The
// plan stays apart from the command handlers so that every command gets the
// same faults without knowing about them.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

class SimFaultPlan {
public:
    using Bytes = std::vector<uint8_t>;
    using Ms = std::chrono::milliseconds;

    // Faults on the next frames the device sends.
    void BadCrc(int frames);
    void BadStuffing(int frames);
    void ForeignAddress(int frames);  // sent to address 5 instead of 0
    void DelayReplies(int frames, Ms delay);
    void StrayBytes(const Bytes& bytes);  // written just before the next frame

    // Faults on the next good frames the device receives.
    void DropRequests(int requests);  // silence: no answer at all
    // Answer with a busy frame instead of handling the request; with a wait,
    // the busy frame carries it (u32 milliseconds).
    void Busy(int requests, std::optional<uint32_t> waitMs = std::nullopt);
    void CloseLineOnRequest();

    void Clear();

    enum class Fate { Handle, Drop, Busy, CloseLine };
    struct RequestDecision {
        Fate fate = Fate::Handle;
        std::optional<uint32_t> busyWait;
    };
    RequestDecision OnRequest();

    struct SendFaults {
        bool badCrc = false;
        bool badStuffing = false;
        bool foreignAddress = false;
        Ms delay{0};
        Bytes strayBefore;
    };
    SendFaults OnSend();

private:
    static bool Take(int& counter);

    std::mutex mutex_;
    int badCrc_ = 0;
    int badStuffing_ = 0;
    int foreignAddress_ = 0;
    int delayed_ = 0;
    Ms delay_{0};
    Bytes stray_;
    int drop_ = 0;
    int busy_ = 0;
    std::optional<uint32_t> busyWait_;
    bool closeLine_ = false;
};
