/*
 * Checks that the runtime folder is taken from the environment and created with mode 0700, that a
 * folder open to others is tightened, and that links and plain files are refused.
 */
#include "platform/RuntimeDir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/testing/TestSandbox.h"

namespace fs = std::filesystem;

class RuntimeDirTest : public ::testing::Test {
protected:
    platform::testing::TestSandbox sandbox_{"kelm-rt"};
    // Initialized from sandbox_, so it must stay declared after it.
    const fs::path base_ = sandbox_.Path();
};

TEST_F(RuntimeDirTest, CreatesPrivateFolderFromEnvironment) {
    fs::path dir = base_ / "rt";
    setenv("KELM_RUNTIME_DIR", dir.c_str(), 1);
    EXPECT_EQ(platform::RuntimeDir(), dir);
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RuntimeDirTest, ClosesAFolderOpenToOthers) {
    fs::path dir = base_ / "open";
    fs::create_directory(dir);
    // Set explicitly because the umask would mask the mode of a newly created folder.
    chmod(dir.c_str(), 0777);
    platform::EnsurePrivateDir(dir);
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RuntimeDirTest, RefusesALinkOrAFile) {
    fs::create_directory(base_ / "real");
    // The link's target is a real folder, so a check that followed links would accept it.
    fs::create_directory_symlink(base_ / "real", base_ / "link");
    EXPECT_THROW(platform::EnsurePrivateDir(base_ / "link"), std::runtime_error);
    std::FILE* f = std::fopen((base_ / "file").c_str(), "w");
    std::fclose(f);
    EXPECT_THROW(platform::EnsurePrivateDir(base_ / "file"), std::runtime_error);
}
