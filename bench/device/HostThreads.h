// The host side of an in-process link benchmark: every thread of this
// process except those that were running when the meter was made (the
// simulator's), so that the device's own work is not counted. Gives their CPU
// time and how often they were woken.
#pragma once

#include <dirent.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

namespace bench {

inline std::set<pid_t> ThreadIds() {
    std::set<pid_t> ids;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') ids.insert(static_cast<pid_t>(std::atoi(entry->d_name)));
        }
        ::closedir(dir);
    }
    return ids;
}

// The CPU clock of one thread of this process, as the kernel encodes it
// (per-thread, scheduler time).
inline double ThreadCpuSeconds(pid_t tid) {
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0) return 0;  // the thread has ended
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Times the thread was switched in again: each is a wake-up (from a sleep
// or a wait, or after being preempted).
inline uint64_t ThreadSwitches(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    uint64_t total = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
            total += std::stoull(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

class HostThreads {
public:
    enum class Caller { Counted, Excluded };

    // Excludes every thread running now; the calling one as asked.
    explicit HostThreads(Caller caller = Caller::Counted) : excluded_(ThreadIds()) {
        if (caller == Caller::Counted) excluded_.erase(static_cast<pid_t>(::syscall(SYS_gettid)));
    }

    // Sums over the threads alive now that are not excluded. Threads that
    // ended take their figures with them: take readings while they run.
    double CpuSeconds() const {
        double total = 0;
        for (pid_t tid : ThreadIds()) {
            if (!excluded_.count(tid)) total += ThreadCpuSeconds(tid);
        }
        return total;
    }
    uint64_t Switches() const {
        uint64_t total = 0;
        for (pid_t tid : ThreadIds()) {
            if (!excluded_.count(tid)) total += ThreadSwitches(tid);
        }
        return total;
    }

private:
    std::set<pid_t> excluded_;
};

}  // namespace bench
