// Exclusive file locks: one holder at a time, across processes, released with the holder.
#include "platform/FileLock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/ChildProcess.h"
#include "platform/RuntimeDir.h"
#include "platform/testing/TestSandbox.h"

namespace {

using platform::FileLock;
using platform::testing::TestSandbox;

// Exclusion holds inside one process too: a second attempt fails although the same process has the
// lock.
TEST(FileLock, OneHolderAtATimeAndFreeAgainWhenTheHolderGoes) {
    TestSandbox sandbox("filelock");
    const auto path = sandbox.Path() / "task.lock";
    {
        auto first = FileLock::TryAcquire(path);
        ASSERT_TRUE(first);
        EXPECT_FALSE(FileLock::TryAcquire(path));
        FileLock moved = std::move(*first);
        first.reset();  // the moved-from lock owns nothing: the lock stays held
        EXPECT_FALSE(FileLock::TryAcquire(path));
    }
    // The end of the block destroyed the moved lock, which released it. The file itself stays, so
    // its mode can be checked below.
    EXPECT_TRUE(FileLock::TryAcquire(path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The flock program runs "true" when it gets the lock and passes on its status, so 0 means the
// lock was free and 1 that it was held.
TEST(FileLock, AnotherProcessSeesTheLockHeld) {
    TestSandbox sandbox("filelock");
    const auto path = sandbox.Path() / "task.lock";
    auto held = FileLock::TryAcquire(path);
    ASSERT_TRUE(held);
    std::error_code error;
    // flock(1) with -n fails at once (status 1) while we hold the lock.
    auto child =
        platform::ChildProcess::Start("/usr/bin/flock", {"-n", path.string(), "true"}, error);
    ASSERT_TRUE(child) << error.message();
    EXPECT_EQ(child->Wait(platform::Milliseconds(10000)), 1);
    // Releases the lock while this process lives on; the second child must then succeed on the
    // same file.
    held.reset();
    auto again =
        platform::ChildProcess::Start("/usr/bin/flock", {"-n", path.string(), "true"}, error);
    ASSERT_TRUE(again) << error.message();
    EXPECT_EQ(again->Wait(platform::Milliseconds(10000)), 0);
}

TEST(FileLock, SingleInstanceLockLivesInTheRuntimeFolder) {
    TestSandbox sandbox("filelock", TestSandbox::UserFolders::Inside);
    auto agent = platform::TryLockSingleInstance("AgentZUV");
    ASSERT_TRUE(agent);
    EXPECT_TRUE(std::filesystem::exists(platform::RuntimeDir() / "AgentZUV.lock"));
    // The name decides the lock file: the same name is refused while agent is alive, and a
    // different name is independent of it.
    EXPECT_FALSE(platform::TryLockSingleInstance("AgentZUV"));
    EXPECT_TRUE(platform::TryLockSingleInstance("UpdateCtrlZUV"));
}

TEST(FileLock, RefusesAPathItCannotOpen) {
    // The folder is missing, so the lock file cannot be created; the result is empty, just as when
    // another holder has the lock.
    EXPECT_FALSE(FileLock::TryAcquire("/nonexistent-folder/x.lock"));
}

}  // namespace
