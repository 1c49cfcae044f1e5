/*
 * Appends to a file through short-lived AppendFile objects, then points the same class at names
 * that are not regular files. Both tests work in a sandbox folder made anew for each test and read
 * the result back through an ordinary stream.
 */
#include "platform/AppendFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/testing/TestSandbox.h"

namespace fs = std::filesystem;
using platform::AppendFile;

namespace {

class AppendFileTest : public ::testing::Test {
protected:
    std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    platform::testing::TestSandbox sandbox_{"kelm-af"};
    const fs::path base_ = sandbox_.Path();
};

TEST_F(AppendFileTest, CreatesAPrivateFileAndAppends) {
    const fs::path path = base_ / "a.log";
    // Each write has an object of its own, so the second one opens a file that already exists and
    // must add to it rather than cut it short.
    EXPECT_TRUE(AppendFile(path).Write("one\r\n"));
    EXPECT_TRUE(AppendFile(path).Write("two\r\n"));
    EXPECT_EQ(Read(path), "one\r\ntwo\r\n");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AppendFileTest, RefusesLinksAndAnythingButAFile) {
    std::ofstream(base_ / "target") << "keep";
    fs::create_symlink(base_ / "target", base_ / "link");
    fs::create_symlink(base_ / "nowhere", base_ / "dangling");
    // Nothing reads this FIFO, so a plain blocking open for writing would hang the test instead of
    // failing.
    ASSERT_EQ(::mkfifo((base_ / "fifo").c_str(), 0600), 0);
    fs::create_directory(base_ / "folder");
    for (const char* name : {"link", "dangling", "fifo", "folder"}) {
        AppendFile file(base_ / name);
        EXPECT_FALSE(file.IsOpen()) << name;
        EXPECT_FALSE(file.Write("x")) << name;
    }
    EXPECT_EQ(Read(base_ / "target"), "keep");
    // Opening the dangling link with creation allowed would have made this file.
    EXPECT_FALSE(fs::exists(base_ / "nowhere"));
}

}  // namespace
