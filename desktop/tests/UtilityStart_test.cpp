// The utility's start: its command line switch, its registry profile, and the
// program itself run twice (one copy only) with a stub agent beside it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/CommandLine.h"
#include "desktop/UpdateCtrlApp.h"
#include "desktop/UtilityProfile.h"
#include "platform/ChildProcess.h"
#include "platform/Registry.h"
#include "platform/testing/TestSandbox.h"
#include "tools/fake-agent/FakeAgent.h"

namespace {

namespace fs = std::filesystem;
using namespace NvxUpdate;
using kelm::tools::FakeAgent;
using platform::Milliseconds;
using platform::testing::TestSandbox;

TEST(UtilityStart, EnableOthersInAnyCaseAndPlace) {
    struct Case {
        QStringList arguments;
        bool expected;
    };
    // The match ignores case and may sit inside a longer word, as the fourth case shows, but it
    // needs the underscore and the final S. The fifth and sixth cases each break one of these.
    const Case cases[] = {
        {{}, false},
        {{"/enable_others"}, true},
        {{"-ENABLE_OTHERS"}, true},
        {{"x", "--with-Enable_Others-now"}, true},
        {{"ENABLE OTHERS"}, false},
        {{"ENABLE_OTHER"}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HasEnableOthers(c.arguments), c.expected) << c.arguments.join(' ').toStdString();
}

TEST(UtilityStart, ProfileDefaultsAndValuesUnderTheProgramsKey) {
    // The sandbox has to exist before the profile is read, since the defaults below hold only
    // while nothing is stored for the user.
    TestSandbox sandbox("profile", TestSandbox::UserFolders::Inside);
    const CUtilityProfile profile("NVX_Update");
    EXPECT_EQ(profile.ServerName(), L"127.0.0.1");
    EXPECT_EQ(profile.ServerPort(), 3000);
    EXPECT_EQ(profile.NewUpgradePath(), L"");
    EXPECT_EQ(profile.BlackListPath(), L"");
    EXPECT_EQ(profile.SerialNumbers(), L"");

    EXPECT_TRUE(profile.WriteString(kSectionPlatforms, "BlackListPath", L"/home/u/списки"));
    // Only the low 16 bits of the stored number make the port: 0x10000 + 8080 is 73616, which
    // reads back as 8080.
    EXPECT_TRUE(profile.WriteInt(kSectionPlatforms, "ServerPort", 0x10000 + 8080));
    EXPECT_TRUE(profile.WriteString(kSectionHistory, "SerialNumbers", L"A1|B2"));
    // The same object gave the defaults a moment ago, so its getters must show what has been
    // written since it was built.
    EXPECT_EQ(profile.BlackListPath(), L"/home/u/списки");
    EXPECT_EQ(profile.ServerPort(), 8080);
    EXPECT_EQ(profile.SerialNumbers(), L"A1|B2");
    // Reading past the profile pins the full key path and the narrow text form that the wide
    // string is stored in.
    EXPECT_EQ(platform::Registry::ReadString(platform::Hive::CurrentUser,
                                             "Software\\KELM\\NVX_Update\\SpecificPlatforms",
                                             "BlackListPath"),
              "/home/u/списки");
}

// The state letter and the parent of process `pid` once it has ended (gone,
// or a zombie); nothing while it still runs after the bound.
struct Ended {
    // True when the /proc entry could not be read. The parent is then 0 and says nothing.
    bool gone = false;
    pid_t parent = 0;
};
std::optional<Ended> WaitForEnd(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return Ended{true, 0};
        // The second field is the command name in parentheses, and it may itself hold spaces or a
        // closing parenthesis. Reading therefore starts two characters after the last one: "12 (a
        // b) Z 7" leaves "Z 7", state Z and parent 7.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (state == 'Z' || state == 'X') return Ended{false, parent};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

std::string WaitForLine(const fs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(path);
        std::string line;
        // A line cut off before its newline sets the end-of-file flag, so good() fails and the
        // file is read again. A half-written pid is thus not returned; after 20 seconds the result
        // is an empty string.
        if (std::getline(in, line) && in.good()) return line;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

TEST(UtilityStart, ASecondCopyEndsAtOnceAndTheAgentRunsDetached) {
    TestSandbox sandbox("utilitystart", TestSandbox::UserFolders::Inside);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const fs::path folder = sandbox.Path() / "app";
    fs::create_directories(folder);
    fs::copy_file(NVX_UPDATE_PROGRAM, folder / "NVX_Update");
    // The stub agent notes its pid and session and ends at once, as an agent
    // that finds another one running does.
    const fs::path marker = sandbox.Path() / "agent-started";
    // The shell splits its own stat line into words, the sixth being the session. Appending leaves
    // one line per start, which the count at the end relies on. The temporary stream closes with
    // this statement, before the script can be run.
    std::ofstream(folder / "AgentZUV")
        << "#!/bin/sh\nset -- $(cat /proc/$$/stat)\necho \"$$ $6\" >> " << marker.string() << "\n";
    ::chmod((folder / "AgentZUV").c_str(), 0755);

    FakeAgent agent;
    std::error_code error;
    auto first = platform::ChildProcess::Start(folder / "NVX_Update", {}, error);
    ASSERT_TRUE(first) << error.message();
    // The first copy has reached the agent by now, so the second one meets a running program and
    // not one still starting.
    ASSERT_TRUE(agent.WaitForRequests(1, std::chrono::seconds(30)));

    const std::string line = WaitForLine(marker);
    ASSERT_FALSE(line.empty());
    std::istringstream fields(line);
    pid_t agentPid = 0, agentSession = 0;
    fields >> agentPid >> agentSession;
    EXPECT_NE(agentSession, ::getsid(first->Pid()));  // a session of its own
    const auto ended = WaitForEnd(agentPid);
    ASSERT_TRUE(ended);
    if (!ended->gone) {
        EXPECT_NE(ended->parent, first->Pid());  // never the utility's zombie
    }

    auto second = platform::ChildProcess::Start(folder / "NVX_Update", {}, error);
    ASSERT_TRUE(second) << error.message();
    EXPECT_EQ(second->Wait(Milliseconds(30000)), 0);
    // The list still holds just the first copy's request, so the second one ended without asking
    // the agent anything.
    EXPECT_EQ(agent.Requests(), std::vector<std::string>{"<getalldevinfo/>"});
    EXPECT_FALSE(first->Wait(Milliseconds(0)));  // the first still runs

    std::ifstream starts(marker);
    int count = 0;
    for (std::string l; std::getline(starts, l);) ++count;
    // One line means one start: the second copy launched no agent either.
    EXPECT_EQ(count, 1);
}

}  // namespace
