// A pseudo-terminal pair: the slave end looks like a serial port to the device
// link, the master end is where the device simulator sits.
#pragma once

#include <string>

namespace platform {

class PtyPair {
public:
    // Opens a new pair with the master in raw mode; throws std::system_error on failure.
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    int MasterFd() const { return master_; }
    const std::string& SlavePath() const { return slavePath_; }
    // Gives up the master: the caller (or a child process) now owns the descriptor.
    int ReleaseMaster();
    void CloseMaster();

private:
    int master_ = -1;
    // Held open so that the line keeps its settings and does not hang up while
    // nobody else has the slave open.
    int slaveKeeper_ = -1;
    std::string slavePath_;
};

}  // namespace platform
