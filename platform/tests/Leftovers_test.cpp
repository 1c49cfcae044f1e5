// What a killed run left is removed; what a running one holds, and names of
// another kind, stay.
#include "platform/Leftovers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/ChildProcess.h"
#include "platform/testing/TestSandbox.h"

namespace fs = std::filesystem;

TEST(Leftovers, OnlyTheFilesAndFoldersOfEndedProcessesGo) {
    platform::testing::TestSandbox sandbox("kelm-leftovers");
    std::error_code error;
    auto ended = platform::ChildProcess::Start("/bin/true", {}, error);
    ASSERT_TRUE(ended);
    ASSERT_EQ(ended->Wait(std::chrono::seconds(10)), 0);
    const std::string dead = std::to_string(ended->Pid());
    const std::string alive = std::to_string(::getpid());

    const struct {
        std::string name;
        bool folder;
        bool goes;
    } cases[] = {
        {"pre-" + dead + "-abc123", false, true},    {"pre-" + dead + "-def456", true, true},
        {"pre-" + alive + "-abc123", false, false},  {"pre-" + alive + "-def456", true, false},
        {"other-" + dead + "-abc123", false, false}, {"pre-" + dead, false, false},
        {"pre-" + dead + "x-abc", false, false},     {"pre--" + dead + "-abc", false, false},
    };
    for (const auto& c : cases) {
        if (c.folder) {
            fs::create_directories(sandbox.Path() / c.name / "inside");
            std::ofstream(sandbox.Path() / c.name / "inside" / "file") << "x";
        } else {
            std::ofstream(sandbox.Path() / c.name) << "x";
        }
    }
    EXPECT_EQ(platform::RemoveLeftovers(sandbox.Path(), "pre-"), 2u);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(sandbox.Path() / c.name), !c.goes) << c.name;
    EXPECT_EQ(platform::RemoveLeftovers(sandbox.Path() / "missing", "pre-"), 0u);
}

// A killed run whose parent has not yet collected it stays a zombie for a
// while; its folder is a leftover all the same.
TEST(Leftovers, TheFolderOfAZombieGoes) {
    platform::testing::TestSandbox sandbox("kelm-leftovers");
    const pid_t zombie = ::fork();
    ASSERT_GE(zombie, 0);
    if (zombie == 0) ::_exit(0);
    siginfo_t info{};
    // Waits for the end without collecting it, so the child stays a zombie.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
    const std::string name = "pre-" + std::to_string(zombie) + "-abc123";
    fs::create_directories(sandbox.Path() / name / "inside");

    EXPECT_EQ(platform::RemoveLeftovers(sandbox.Path(), "pre-"), 1u);
    EXPECT_FALSE(fs::exists(sandbox.Path() / name));
    ::waitpid(zombie, nullptr, 0);
}

TEST(Leftovers, ThePatternNamesThisProcess) {
    EXPECT_EQ(platform::LeftoverPattern("kelm-msi-"),
              "kelm-msi-" + std::to_string(::getpid()) + "-XXXXXX");
}
