/*
 * Opens a pseudo-terminal, puts both ends in raw mode so bytes pass without echo or line editing,
 * and closes whichever descriptors the pair still owns when it is destroyed.
 */
#include "platform/Pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform {

namespace {

void MakeRaw(int fd) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0)
        throw std::system_error(errno, std::generic_category(), "tcgetattr");
    ::cfmakeraw(&tio);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0)
        throw std::system_error(errno, std::generic_category(), "tcsetattr");
}

}  // namespace

PtyPair::PtyPair() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) throw std::system_error(errno, std::generic_category(), "posix_openpt");
    char name[128];
    // The slave stays locked until unlockpt succeeds, so this must come before the open below.
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0) {
        // Saved first, because close may overwrite errno.
        int err = errno;
        ::close(master_);
        throw std::system_error(err, std::generic_category(), "pty setup");
    }
    slavePath_ = name;
    slaveKeeper_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slaveKeeper_ < 0) {
        int err = errno;
        ::close(master_);
        throw std::system_error(err, std::generic_category(), "open pty slave");
    }
    try {
        MakeRaw(slaveKeeper_);
        MakeRaw(master_);
    } catch (...) {
        // The destructor does not run for a pair that failed to construct.
        ::close(slaveKeeper_);
        ::close(master_);
        throw;
    }
}

PtyPair::~PtyPair() {
    CloseMaster();
    if (slaveKeeper_ >= 0) ::close(slaveKeeper_);
}

// Leaves -1 behind, so the destructor won't close the caller's descriptor; a second call returns
// -1.
int PtyPair::ReleaseMaster() {
    int fd = master_;
    master_ = -1;
    return fd;
}

// Resetting to -1 makes repeat calls harmless, including the destructor's, which could otherwise
// close a reused descriptor number.
void PtyPair::CloseMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
}

}  // namespace platform
