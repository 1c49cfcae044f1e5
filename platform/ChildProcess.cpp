/*
 * Runs a program with its stdin and stdout joined to this process by two pipes. Start makes the
 * pipes, spawns the child and sets the parent's two ends non-blocking, so WriteLine and ReadLine
 * do their waiting in WaitAny with a limit. Output collects in buffered_ until a newline completes
 * a line. Wait alone reaps the child and stores the result in status_, which Terminate and the
 * destructor rely on.
 */
#include "platform/ChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/Clock.h"

extern char** environ;

namespace platform {

namespace {

constexpr Milliseconds kGracePeriod{2000};

// An exit with code 3 gives 3, and a death by SIGKILL, signal 9, gives 137.
int StatusCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args,
                                                  std::error_code& error) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
        error.assign(errno, std::generic_category());
        return nullptr;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        error.assign(errno, std::generic_category());
        ::close(in[0]);
        ::close(in[1]);
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not carry close-on-exec, so the child keeps descriptors 0 and 1
    // while the O_CLOEXEC originals are closed at exec.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);

    const std::string path = program.string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        // posix_spawn returns its error code instead of setting errno.
        error.assign(rc, std::generic_category());
        ::close(in[1]);
        ::close(out[0]);
        return nullptr;
    }
    // A child that stops reading must not kill us with SIGPIPE: writes fail instead.
    ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
    ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
    error.clear();
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, in[1], out[0]));
}

ChildProcess::~ChildProcess() {
    // Closing stdin first shows the child the end of its input. Wait(0) looks once; only a child
    // still running gets SIGTERM, then SIGKILL after 2 seconds. The test is for a missing status,
    // so exit code 0 counts as ended.
    CloseStdin();
    if (!Wait(Milliseconds(0))) {
        Terminate();
        if (!Wait(kGracePeriod)) {
            ::kill(pid_, SIGKILL);
            Wait(kInfinite);
        }
    }
    CloseFd(stdout_);
}

bool ChildProcess::WriteLine(const std::string& line) {
    if (stdin_ < 0) return false;
    // A child that has stopped reading must fail the write, not raise SIGPIPE
    // in this process: block the signal for this thread and drop it if it came.
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    const std::string text = line + "\n";
    size_t done = 0;
    bool ok = true;
    while (ok && done < text.size()) {
        const ssize_t n = ::write(stdin_, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EPIPE) {
            const timespec zero{};
            // Takes the pending SIGPIPE off this thread before the old mask returns, since
            // unblocking would deliver it.
            sigtimedwait(&pipeSignal, nullptr, &zero);
            ok = false;
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            ok = false;
        } else {
            // A full pipe gives EAGAIN: each wait allows the child one second to make room, after
            // which the write fails, perhaps with part of the line sent.
            ok = WaitAny({Waitable(stdin_, POLLOUT)}, Milliseconds(1000)) == 0;
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

void ChildProcess::CloseStdin() { CloseFd(stdin_); }

std::optional<std::string> ChildProcess::ReadLine(Milliseconds timeout) {
    const auto start = SteadyNow();
    for (;;) {
        const auto eol = buffered_.find('\n');
        if (eol != std::string::npos) {
            std::string line = buffered_.substr(0, eol);
            buffered_.erase(0, eol + 1);
            return line;
        }
        if (stdoutEnded_) return std::nullopt;
        Milliseconds left = kInfinite;
        if (timeout != kInfinite) {
            // The limit covers the whole call: with 500 ms allowed and 120 spent, the next wait
            // gets 380.
            left = timeout - std::chrono::duration_cast<Milliseconds>(SteadyNow() - start);
            if (left.count() < 0) return std::nullopt;
        }
        if (WaitAny({Waitable(stdout_, POLLIN)}, left) != 0) return std::nullopt;
        char chunk[1024];
        const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
        if (n > 0) {
            buffered_.append(chunk, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            stdoutEnded_ = true;
        }
    }
}

void ChildProcess::Terminate() {
    // After reaping, the pid may belong to another process, so no signal is sent once status_ is
    // set.
    if (!status_) ::kill(pid_, SIGTERM);
}

std::optional<int> ChildProcess::Wait(Milliseconds timeout) {
    const auto start = SteadyNow();
    while (!status_) {
        int status = 0;
        // Reaping works only once, so status_ keeps the answer for later calls. The look comes
        // before the time check, so a timeout of 0 still checks once.
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = StatusCode(status);
            break;
        }
        if (done < 0 && errno != EINTR) {
            status_ = -1;  // not our child any more: nothing left to wait for
            break;
        }
        if (timeout != kInfinite && SteadyNow() - start >= timeout) break;
        std::this_thread::sleep_for(Milliseconds(5));
    }
    return status_;
}

}  // namespace platform
