// Folders walked by descriptor: a link is never gone through, whatever it
// stands in place of, and a rename replaces the link itself.
#include "platform/FolderHandle.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/ReadText.h"
#include "platform/testing/TestSandbox.h"

namespace fs = std::filesystem;
using platform::testing::ReadText;
using platform::EntryKind;
using platform::FolderHandle;

namespace {

class FolderHandleTest : public ::testing::Test {
protected:
    // Builds a root with a real folder and two links leading to a neighbouring folder. Whatever
    // goes through a link would therefore show up in outside_.
    void SetUp() override {
        fs::create_directories(root_ / "sub");
        fs::create_directories(outside_);
        std::ofstream(outside_ / "file") << "outside";
        fs::create_directory_symlink(outside_, root_ / "folder-link");
        fs::create_symlink(outside_ / "file", root_ / "file-link");
        // Starts as non-zero so that the check for 0 proves that Open set it.
        int error = -1;
        folder_ = FolderHandle::Open(root_, error);
        ASSERT_EQ(error, 0);
    }

    // Must stay ahead of the two paths, which are initialised from it.
    platform::testing::TestSandbox sandbox_{"kelm-folder-handle"};
    fs::path root_ = sandbox_.Path() / "root";
    fs::path outside_ = sandbox_.Path() / "outside";
    FolderHandle folder_;
};

TEST_F(FolderHandleTest, NeverGoesThroughALink) {
    // Starts as true to show that a refused open clears it.
    bool created = true;
    int error = 0;
    EXPECT_FALSE(folder_.OpenFolder("folder-link", true, created, error).IsOpen());
    EXPECT_NE(error, 0);
    EXPECT_FALSE(created);
    EXPECT_FALSE(folder_.CreateFile("file-link", error).get() >= 0);
    // Had CreateFile followed the link, the existing file outside could have been emptied or
    // replaced.
    EXPECT_EQ(ReadText(outside_ / "file"), "outside");
    error = -1;
    EXPECT_FALSE(FolderHandle::Open(root_ / "folder-link", error).IsOpen());
    EXPECT_NE(error, 0);
    // The kind is that of the entry itself, not of the folder the link leads to.
    EXPECT_EQ(folder_.KindOf("folder-link"), EntryKind::Link);
    EXPECT_EQ(folder_.KindOf("sub"), EntryKind::Folder);
    EXPECT_EQ(folder_.KindOf("none"), EntryKind::Missing);
}

TEST_F(FolderHandleTest, MakesFoldersAndMovesFilesOverLinks) {
    bool created = false;
    int error = -1;
    const FolderHandle made = folder_.OpenFolder("made", true, created, error);
    ASSERT_TRUE(made.IsOpen());
    EXPECT_TRUE(created);
    // Asking to create a folder that exists opens it and reports created as false.
    const FolderHandle again = folder_.OpenFolder("made", true, created, error);
    EXPECT_TRUE(again.IsOpen());
    EXPECT_FALSE(created);

    // Returns the name it chose, or an empty string on failure, so the name has to be kept for
    // opening and removing the folder.
    const std::string staging = folder_.MakeUniqueFolder(".stage-", error);
    ASSERT_FALSE(staging.empty());
    const FolderHandle stage = folder_.OpenFolder(staging, false, created, error);
    {
        platform::UniqueFd file = stage.CreateFile("0", error);
        ASSERT_GE(file.get(), 0);
        ASSERT_EQ(::write(file.get(), "new", 3), 3);
    }
    // Moves the file from one open folder to another. The link's own entry is replaced, so root_
    // now holds a plain file and the link's old target keeps its text.
    EXPECT_EQ(stage.Rename("0", folder_, "file-link"), 0);
    EXPECT_EQ(ReadText(root_ / "file-link"), "new");
    EXPECT_EQ(ReadText(outside_ / "file"), "outside");
    // The rename took out the one file, so the staging folder is empty when it is removed.
    EXPECT_EQ(folder_.Remove(staging, true), 0);
    EXPECT_FALSE(fs::exists(root_ / staging));
}

}  // namespace
