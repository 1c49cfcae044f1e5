#include "platform/FolderWatch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using platform::FolderWatch;

namespace {

class FolderWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kelm-fw-XXXXXX";
        base_ = mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(base_); }

    // Waits for the next batch of changes and takes it.
    static FolderWatch::Changes Next(FolderWatch& watch) {
        EXPECT_EQ(platform::WaitAny({watch.Ready()}, platform::Milliseconds(5000)), 0);
        return watch.Read();
    }

    fs::path base_;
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
    EXPECT_TRUE(watch.Read().failed);
}

}  // namespace
