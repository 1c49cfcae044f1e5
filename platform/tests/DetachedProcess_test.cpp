// Detached starts: the program runs in its own session, is no child of ours
// (an at-once exit leaves no zombie behind) and a missing program is reported.
#include "platform/DetachedProcess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/testing/TestSandbox.h"

namespace {

namespace fs = std::filesystem;
using platform::testing::TestSandbox;

void WriteScript(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
}

// Zombies whose parent is this process.
int OurZombies() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (state == 'Z' && parent == ::getpid()) ++count;
    }
    return count;
}

// Waits (bounded) until process `pid` has ended (gone, or a zombie) and
// answers its parent then: 0 when it is gone, -1 when it still runs.
pid_t ParentAtEnd(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return 0;
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (state == 'Z' || state == 'X') return parent;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// Waits (bounded) until `path` holds a complete line.
std::string WaitForLine(const fs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(path);
        std::string line;
        if (std::getline(in, line) && in.good()) return line;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

TEST(DetachedProcess, RunsInItsOwnSessionAndLeavesNoZombie) {
    TestSandbox sandbox("detached");
    const fs::path marker = sandbox.Path() / "marker";
    const fs::path program = sandbox.Path() / "agent";
    // The session id is field 6 of /proc/self/stat; the line is written last
    // with its line end, so a complete line means the program has done its work.
    WriteScript(program, "set -- $(cat /proc/$$/stat)\necho \"$$ $6\" > " + marker.string() +
                             ".tmp\nmv " + marker.string() + ".tmp " + marker.string() + "\n");
    std::error_code error;
    ASSERT_TRUE(platform::StartDetached(program, error)) << error.message();
    const std::string line = WaitForLine(marker);
    ASSERT_FALSE(line.empty());
    std::istringstream fields(line);
    pid_t pid = 0, session = 0;
    fields >> pid >> session;
    EXPECT_NE(session, ::getsid(0));  // a session of its own, never ours
    const pid_t parent = ParentAtEnd(pid);
    EXPECT_NE(parent, -1);
    EXPECT_NE(parent, ::getpid());
}

TEST(DetachedProcess, ReportsAProgramThatCannotStart) {
    TestSandbox sandbox("detached");
    std::error_code error;
    EXPECT_FALSE(platform::StartDetached(sandbox.Path() / "missing", error));
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
    const fs::path text = sandbox.Path() / "not-executable";
    std::ofstream(text) << "data";
    EXPECT_FALSE(platform::StartDetached(text, error));
    EXPECT_EQ(error, std::errc::permission_denied);
    EXPECT_EQ(OurZombies(), 0);
}

}  // namespace
