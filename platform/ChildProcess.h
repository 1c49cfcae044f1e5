// A child process with pipes to its standard input and output: started from a
// program path and arguments (never through a shell), read line by line,
// waited for with a time-out, and ended when its owner goes away.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/Event.h"

namespace platform {

class ChildProcess {
public:
    // Starts `program` with `args` (argv[1]...); the child's stdin and stdout
    // are pipes, its stderr is ours. Null with `error` set when it cannot start.
    static std::unique_ptr<ChildProcess> Start(const std::filesystem::path& program,
                                               const std::vector<std::string>& args,
                                               std::error_code& error);
    // Ends a child that still runs (Terminate, then a kill after a grace period) and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }

    // Writes `line` and a newline to the child's stdin; false when it is closed.
    bool WriteLine(const std::string& line);
    void CloseStdin();
    // The next line of the child's stdout without its newline; nothing at end
    // of output or when the time passes first (a partial line stays buffered).
    std::optional<std::string> ReadLine(Milliseconds timeout);

    // Asks the child to end (SIGTERM).
    void Terminate();
    // The exit status (exit code, or 128 + signal number) once the child has
    // ended; nothing when the time passes first.
    std::optional<int> Wait(Milliseconds timeout);

private:
    ChildProcess(pid_t pid, int stdinFd, int stdoutFd)
        : pid_(pid), stdin_(stdinFd), stdout_(stdoutFd) {}

    pid_t pid_;
    int stdin_;
    int stdout_;
    std::string buffered_;
    bool stdoutEnded_ = false;
    std::optional<int> status_;
};

}  // namespace platform
