// Child processes with piped standard streams, and the executable's own folder.
#include "platform/ChildProcess.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "platform/ExecutablePath.h"

namespace {

using platform::ChildProcess;
using platform::Milliseconds;

// /bin/cat sends back each line it gets and exits when its input ends, so one child shows both
// directions and the shutdown. CloseStdin has to come before Wait, or cat would go on reading and
// the wait would run out.
TEST(ChildProcess, LinesGoInAndComeBackAndEndOfInputEndsTheChild) {
    std::error_code error;
    auto child = ChildProcess::Start("/bin/cat", {}, error);
    ASSERT_TRUE(child) << error.message();
    ASSERT_TRUE(child->WriteLine("first"));
    ASSERT_TRUE(child->WriteLine("second line"));
    EXPECT_EQ(child->ReadLine(Milliseconds(5000)), "first");
    EXPECT_EQ(child->ReadLine(Milliseconds(5000)), "second line");
    EXPECT_EQ(child->ReadLine(Milliseconds(20)), std::nullopt);  // nothing more yet
    child->CloseStdin();
    EXPECT_EQ(child->Wait(Milliseconds(5000)), 0);
    // The same nullopt as after the 20 ms above, but here because the output has ended.
    EXPECT_EQ(child->ReadLine(Milliseconds(5000)), std::nullopt);
    EXPECT_FALSE(child->WriteLine("too late"));
}

TEST(ChildProcess, ReportsExitCodesAndSignals) {
    std::error_code error;
    auto exits = ChildProcess::Start("/bin/sh", {"-c", "exit 3"}, error);
    ASSERT_TRUE(exits);
    EXPECT_EQ(exits->Wait(Milliseconds(5000)), 3);

    auto sleeps = ChildProcess::Start("/bin/sleep", {"30"}, error);
    ASSERT_TRUE(sleeps);
    // A wait that runs out leaves the child running, so it can still be terminated and waited for
    // again.
    EXPECT_EQ(sleeps->Wait(Milliseconds(10)), std::nullopt);
    sleeps->Terminate();
    // Death by a signal is reported as a shell does it: SIGTERM is 15, so 143.
    EXPECT_EQ(sleeps->Wait(Milliseconds(5000)), 128 + SIGTERM);
}

TEST(ChildProcess, ArgumentsReachTheChildUnchangedWithoutAShell) {
    std::error_code error;
    auto child = ChildProcess::Start("/bin/echo", {"a b", "$HOME", ";", "*"}, error);
    ASSERT_TRUE(child);
    // A shell would have split, expanded or cut these arguments; echo only joins them with single
    // spaces.
    EXPECT_EQ(child->ReadLine(Milliseconds(5000)), "a b $HOME ; *");
}

TEST(ChildProcess, AWriteToAChildThatStoppedReadingFailsQuietly) {
    std::error_code error;
    auto child = ChildProcess::Start("/bin/true", {}, error);
    ASSERT_TRUE(child);
    ASSERT_EQ(child->Wait(Milliseconds(5000)), 0);
    // Writing to a pipe without a reader raises SIGPIPE, which by default would end the whole test
    // program, so the failure must come back as false.
    EXPECT_FALSE(child->WriteLine("nobody reads this"));
}

TEST(ChildProcess, TheOwnerGoingAwayEndsAChildThatStillRuns) {
    std::error_code error;
    auto child = ChildProcess::Start("/bin/sleep", {"30"}, error);
    ASSERT_TRUE(child);
    // Taken before the reset, since the object is gone afterwards.
    const pid_t pid = child->Pid();
    child.reset();
    // Signal 0 only asks whether the process exists. A zombie still exists, so killing the child
    // without waiting for it would fail here.
    EXPECT_NE(::kill(pid, 0), 0);  // reaped: the id is gone
}

TEST(ChildProcess, AMissingProgramDoesNotStart) {
    std::error_code error;
    EXPECT_FALSE(ChildProcess::Start("/nonexistent/program", {}, error));
    EXPECT_TRUE(error);
}

TEST(ExecutablePath, IsThisTestProgramAndItsFolder) {
    const auto path = platform::ExecutablePath();
    // Holds only while the test binary is called platform_tests.
    EXPECT_EQ(path.filename(), "platform_tests");
    EXPECT_EQ(platform::ExecutableDir(), path.parent_path());
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

}  // namespace
