/*
 * Checks which changes a folder watch reports, using real files in a sandbox. The watch is opened
 * before a change is made; the test then waits on Ready() and takes the batch with Read(), so
 * flags of one step do not carry over into the next.
 */
#include "platform/FolderWatch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/TestSandbox.h"

namespace fs = std::filesystem;
using platform::FolderWatch;

namespace {

class FolderWatchTest : public ::testing::Test {
protected:
    // Waits for the next batch of changes and takes it.
    static FolderWatch::Changes Next(FolderWatch& watch) {
        // A function that returns a value cannot use ASSERT, so a time-out is recorded as a
        // failure and Read still runs.
        EXPECT_EQ(platform::WaitAny({watch.Ready()}, platform::Milliseconds(5000)), 0);
        return watch.Read();
    }

    platform::testing::TestSandbox sandbox_{"kelm-fw"};
    const fs::path base_ = sandbox_.Path();
};

TEST_F(FolderWatchTest, TellsFileWritesFromFolderChanges) {
    FolderWatch watch(base_);
    ASSERT_TRUE(watch.IsOpen());
    EXPECT_EQ(platform::WaitAny({watch.Ready()}, platform::Milliseconds(0)),
              platform::kWaitTimeout);

    std::ofstream(base_ / "settings.xml") << "x";
    FolderWatch::Changes changes = Next(watch);
    EXPECT_TRUE(changes.filesWritten);
    EXPECT_FALSE(changes.foldersChanged);

    fs::create_directory(base_ / "sub");
    changes = Next(watch);
    EXPECT_TRUE(changes.foldersChanged);

    std::ofstream(base_ / "sub" / "deeper.xml") << "x";  // sub-folders are not watched
    fs::rename(base_ / "sub", base_ / "renamed");
    changes = Next(watch);
    EXPECT_TRUE(changes.foldersChanged);
    // The rename supplies an event to wait for; had the write inside "sub" been seen, it would
    // have set this flag in the same batch.
    EXPECT_FALSE(changes.filesWritten);
}

TEST_F(FolderWatchTest, TheWatchedFolderGoingAwayIsAFolderChange) {
    fs::create_directory(base_ / "watched");
    FolderWatch watch(base_ / "watched");
    fs::remove(base_ / "watched");
    EXPECT_TRUE(Next(watch).foldersChanged);
}

TEST_F(FolderWatchTest, AMissingFolderCannotBeWatched) {
    FolderWatch watch(base_ / "missing");
    EXPECT_FALSE(watch.IsOpen());
    // Reading a watch that never opened answers with failed set.
    EXPECT_TRUE(watch.Read().failed);
}

}  // namespace
