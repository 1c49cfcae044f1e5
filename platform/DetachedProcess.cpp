#include "platform/DetachedProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/UniqueFd.h"

extern char** environ;

namespace platform {

namespace {

// After fork only async-signal-safe calls: report errno on the pipe and leave.
[[noreturn]] void FailInChild(int reportFd) {
    const int code = errno;
    [[maybe_unused]] const ssize_t written = ::write(reportFd, &code, sizeof code);
    ::_exit(127);
}

}  // namespace

bool StartDetached(const std::filesystem::path& program, std::error_code& error) {
    // The report pipe is close-on-exec: a successful exec closes it with
    // nothing written, a failure writes the errno first.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        error.assign(errno, std::generic_category());
        return false;
    }
    UniqueFd reader(report[0]);
    UniqueFd writer(report[1]);
    const std::string path = program.string();
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};

    const pid_t middle = ::fork();
    if (middle < 0) {
        error.assign(errno, std::generic_category());
        return false;
    }
    if (middle == 0) {
        // The middle process starts the program in a new session and ends at
        // once, so the program is handed to init and never becomes our zombie.
        if (::setsid() < 0) FailInChild(writer.get());
        const pid_t grandchild = ::fork();
        if (grandchild < 0) FailInChild(writer.get());
        if (grandchild == 0) {
            // Our pipes and sockets (the single-instance lock among them) stay here.
            ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            ::execve(path.c_str(), argv, environ);
            FailInChild(writer.get());
        }
        ::_exit(0);
    }
    ::close(writer.release());
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int code = 0;
    ssize_t n;
    while ((n = ::read(reader.get(), &code, sizeof code)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof code)) {
        error.assign(code, std::generic_category());
        return false;
    }
    error.clear();
    return true;
}

}  // namespace platform
