// New files never replace existing ones: neither when created nor when they
// take their final name.
#include "platform/NewFile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "platform/testing/FullDisk.h"
#include "platform/testing/ReadText.h"
#include "platform/testing/TestSandbox.h"
#include "platform/tests/FolderSyncs.h"

namespace fs = std::filesystem;
using platform::testing::ReadText;
using platform::NewFileResult;

namespace {

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

TEST(NewFile, WritesOnlyUnderAFreeName) {
    platform::testing::TestSandbox sandbox("kelm-newfile");
    const fs::path file = sandbox.Path() / "scan.part";
    EXPECT_EQ(platform::WriteNewFile(file, Bytes("first")), NewFileResult::Done);
    EXPECT_EQ(platform::WriteNewFile(file, Bytes("second")), NewFileResult::NameTaken);
    EXPECT_EQ(ReadText(file), "first");

    fs::create_symlink(sandbox.Path() / "target", sandbox.Path() / "link");
    EXPECT_EQ(platform::WriteNewFile(sandbox.Path() / "link", Bytes("x")),
              NewFileResult::NameTaken);
    EXPECT_FALSE(fs::exists(sandbox.Path() / "target")) << "never through a link";
    EXPECT_EQ(platform::WriteNewFile(sandbox.Path() / "no" / "folder", Bytes("x")),
              NewFileResult::Failed);
}

TEST(NewFile, RenameKeepsAFileThatHasTheName) {
    platform::testing::TestSandbox sandbox("kelm-newfile");
    const fs::path a = sandbox.Path() / "a.part", b = sandbox.Path() / "b.part";
    const fs::path done = sandbox.Path() / "scan.sgcsd";
    ASSERT_EQ(platform::WriteNewFile(a, Bytes("one")), NewFileResult::Done);
    ASSERT_EQ(platform::WriteNewFile(b, Bytes("two")), NewFileResult::Done);
    EXPECT_EQ(platform::RenameNoReplace(a, done), NewFileResult::Done);
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(platform::RenameNoReplace(b, done), NewFileResult::NameTaken);
    EXPECT_EQ(ReadText(done), "one");
    EXPECT_EQ(ReadText(b), "two");
}

// A replacement is whole or not there at all: on a full disk the old file
// stays as it was and no part of the new one is left beside it.
TEST(NewFile, AReplacementIsWholeOrTheOldFileStays) {
    platform::testing::TestSandbox sandbox("kelm-newfile");
    platform::testing::FullDisk disk(sandbox.Path() / "disk");
    if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a small file system here";
    const fs::path file = disk.Folder() / "backlog.xml";
    ASSERT_TRUE(platform::ReplaceFile(file, Bytes("old")));
    std::ofstream(disk.Folder() / "backlog.xml.part") << "left by a killed writer";
    ASSERT_TRUE(platform::ReplaceFile(file, Bytes("newer")));
    EXPECT_EQ(ReadText(file), "newer");
    EXPECT_FALSE(fs::exists(disk.Folder() / "backlog.xml.part"));

    disk.Fill();
    EXPECT_FALSE(platform::ReplaceFile(file, Bytes(std::string(10000, 'x'))));
    EXPECT_EQ(ReadText(file), "newer");
    EXPECT_FALSE(fs::exists(disk.Folder() / "backlog.xml.part"));
}

// The new name is flushed with its folder: without that, a power cut soon
// after the rename can bring back the old file, or no file at all.
TEST(NewFile, AReplacementsNewNameIsFlushedToTheDisk) {
    platform::testing::TestSandbox sandbox("kelm-newfile");
    const fs::path folder = sandbox.Path() / "firmware";
    fs::create_directory(folder);
    const platform::testing::FolderSyncs syncs;
    ASSERT_TRUE(platform::ReplaceFile(folder / "backlog.xml", Bytes("traces")));
    EXPECT_TRUE(syncs.Flushed(folder));
    EXPECT_FALSE(syncs.Flushed(sandbox.Path())) << "only the folder that changed";
}
