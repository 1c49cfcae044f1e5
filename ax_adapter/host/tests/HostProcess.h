// The browser's host program as a child with pipes on both ends, started the
// way the browser starts it (the extension's origin as its argument) and
// spoken to in native-messaging frames.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "ax_adapter/host/NativeMessaging.h"

extern char** environ;

class HostProcess {
public:
    explicit HostProcess(const std::filesystem::path& program) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string path = program.string();
        char origin[] = "chrome-extension://ombjokfilmfjhmimdekabifpifoobedm/";
        char* argv[] = {path.data(), origin, nullptr};
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0)
            throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        toHost_ = in[1];
        fromHost_ = out[0];
    }
    ~HostProcess() {
        CloseInput();
        if (fromHost_ >= 0) ::close(fromHost_);
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    pid_t Pid() const { return pid_; }

    void WriteRaw(const std::string& bytes) {
        ASSERT_EQ(::write(toHost_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    void Send(const std::string& json) { WriteRaw(AxPraxo::Host::EncodeNativeMessage(json)); }
    void CloseInput() {
        if (toHost_ >= 0) ::close(std::exchange(toHost_, -1));
    }

    // The next message, or nothing when the host ended its output or stayed silent for long.
    std::optional<std::string> Next() {
        for (;;) {
            if (auto message = decoder_.Next()) return message;
            pollfd item{fromHost_, POLLIN, 0};
            if (::poll(&item, 1, 20000) <= 0) return std::nullopt;
            uint8_t buffer[4096];
            const ssize_t n = ::read(fromHost_, buffer, sizeof buffer);
            if (n <= 0) return std::nullopt;
            decoder_.Append({buffer, static_cast<size_t>(n)});
        }
    }
    // The host's exit code once it has ended by itself.
    int Wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int toHost_ = -1;
    int fromHost_ = -1;
    AxPraxo::Host::NativeMessageDecoder decoder_{AxPraxo::Host::kMaxOutgoingMessage};
};
