// What the kernel tells about another process through /proc: its CPU time,
// how often each of its threads was switched in (each switch-in is a
// wake-up: from a sleep, a wait, or after being preempted), and its memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace agent_bench {

struct ThreadSwitches {
    std::string name;
    uint64_t switches = 0;  // voluntary and involuntary
};

class ProcessProbe {
public:
    explicit ProcessProbe(pid_t pid) : pid_(pid) {}

    // utime + stime of the whole process, threads that have ended included;
    // the kernel counts in clock ticks (usually 10 ms). Nothing when it is gone.
    std::optional<double> CpuSeconds() const;
    // The threads alive now. A thread that ends takes its count with it.
    std::map<pid_t, ThreadSwitches> Threads() const;
    // A "kB" field of /proc/<pid>/status, e.g. "VmRSS" or "VmHWM".
    std::optional<uint64_t> StatusKb(const std::string& field) const;

private:
    pid_t pid_;
};

// The wake-ups between two readings of Threads(): the growth of the threads
// seen in both, and the whole count of those that started in between.
uint64_t SwitchesBetween(const std::map<pid_t, ThreadSwitches>& before,
                         const std::map<pid_t, ThreadSwitches>& after, pid_t thread);

}  // namespace agent_bench
