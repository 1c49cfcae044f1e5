// New files are written beside their final name, and what stands at a name
// is kept or moved aside as it is: a link stays a link, a folder is refused.
#include "platform/AsideFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/testing/ReadText.h"
#include "platform/testing/TestSandbox.h"

namespace fs = std::filesystem;
using platform::testing::ReadText;

TEST(AsideFile, ACopyIsWrittenWholeBesideItsTargetWhichStaysAsItWas) {
    platform::testing::TestSandbox sandbox("kelm-aside");
    const fs::path target = sandbox.Path() / "program";
    std::ofstream(target) << "earlier";
    // 200000 bytes are more than 64 KiB, so a copy that stops after one short read or write shows
    // up in the comparison below.
    std::ofstream(sandbox.Path() / "source") << std::string(200000, 'n');

    std::error_code error;
    const fs::path aside = platform::CopyAside(sandbox.Path() / "source", target, 0755, error);
    ASSERT_FALSE(aside.empty()) << error.message();
    EXPECT_EQ(aside.parent_path(), sandbox.Path());
    // The process id in the name keeps two processes apart that write beside the same target.
    EXPECT_TRUE(aside.filename().string().starts_with(".kelm-" + std::to_string(::getpid()) + "-"));
    EXPECT_EQ(ReadText(aside), std::string(200000, 'n'));
    EXPECT_EQ(fs::status(aside).permissions(), fs::perms(0755));
    EXPECT_EQ(ReadText(target), "earlier");

    const fs::path written = platform::WriteAside(target, "text", 0644, error);
    ASSERT_FALSE(written.empty()) << error.message();
    // The same process and target gave both names, so something besides the process id must tell
    // them apart.
    EXPECT_NE(written, aside);
    EXPECT_EQ(ReadText(written), "text");

    // A source that cannot be read leaves nothing behind.
    EXPECT_TRUE(platform::CopyAside(sandbox.Path() / "missing", target, 0644, error).empty());
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
    // The four entries are the target, the source and the two aside files from above; a leftover
    // of the failed copy would be a fifth.
    EXPECT_EQ(std::distance(fs::directory_iterator(sandbox.Path()), fs::directory_iterator()), 4);
}

TEST(AsideFile, WhatStandsAtANameIsKeptOrMovedAsItIsNeverFollowed) {
    platform::testing::TestSandbox sandbox("kelm-aside");
    const fs::path link = sandbox.Path() / "a.txt";
    std::ofstream(sandbox.Path() / "victim.txt") << "victim";
    // The link's target is relative, so it still leads to the victim from another name in the same
    // folder.
    fs::create_symlink("victim.txt", link);

    std::error_code error;
    const fs::path kept = platform::KeepAside(link, error);
    ASSERT_FALSE(kept.empty()) << error.message();
    EXPECT_TRUE(fs::is_symlink(kept));
    EXPECT_EQ(fs::read_symlink(kept), "victim.txt");
    // Keeping leaves the name in place, while the move below takes it away.
    EXPECT_TRUE(fs::is_symlink(link));

    const fs::path moved = platform::MoveAside(link, error);
    ASSERT_FALSE(moved.empty()) << error.message();
    EXPECT_EQ(fs::read_symlink(moved), "victim.txt");
    // symlink_status looks at the link itself; a check that follows links would also call a
    // dangling link absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));

    // Nothing there: nothing kept, no error. A folder: refused.
    EXPECT_TRUE(platform::KeepAside(link, error).empty());
    EXPECT_FALSE(error);
    fs::create_directory(sandbox.Path() / "folder");
    EXPECT_TRUE(platform::KeepAside(sandbox.Path() / "folder", error).empty());
    EXPECT_EQ(error, std::errc::is_a_directory);
    // Had a step followed the link, the victim would have been changed or moved.
    EXPECT_EQ(ReadText(sandbox.Path() / "victim.txt"), "victim");
}
