/*
 * Checks that a version is given for the running program's own file and for no other. The file
 * counts by identity: a link or a roundabout path to it works, a byte-for-byte copy does not. The
 * expected numbers come from the build's version macros, with 0 as the fourth part.
 */
#include "foundation/VersionUtils.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/TestSandbox.h"

namespace fs = std::filesystem;
using namespace ZR480::Utilities;

namespace {

// Reading the link gives the program's real path, whose folder and file name are needed to spell
// the same file differently.
fs::path OwnFile() { return fs::read_symlink("/proc/self/exe"); }

TEST(FileVersion, TheRunningProgramHasTheBuildsVersion) {
    std::vector<std::uint16_t> parts{9};  // appended to, not replaced
    ASSERT_TRUE(GetFileVersionParts(OwnFile(), parts));
    EXPECT_EQ(parts, (std::vector<std::uint16_t>{9, KELM_VERSION_MAJOR, KELM_VERSION_MINOR,
                                                 KELM_VERSION_PATCH, 0}));

    std::wstring text;
    ASSERT_TRUE(GetFileVersionString(OwnFile(), text));
    EXPECT_EQ(text, std::to_wstring(KELM_VERSION_MAJOR) + L"." +
                        std::to_wstring(KELM_VERSION_MINOR) + L"." +
                        std::to_wstring(KELM_VERSION_PATCH) + L".0");
}

TEST(FileVersion, AnyPathToTheSameFileCounts) {
    platform::testing::TestSandbox sandbox("kelm-version");
    const fs::path& base = sandbox.Path();
    fs::create_symlink(OwnFile(), base / "AgentZUV");
    std::wstring viaLink, direct;
    EXPECT_TRUE(GetFileVersionString(base / "AgentZUV", viaLink));
    EXPECT_TRUE(GetFileVersionString(OwnFile().parent_path() / "." / OwnFile().filename(), direct));
    EXPECT_EQ(viaLink, direct);
}

TEST(FileVersion, OtherFilesHaveNone) {
    platform::testing::TestSandbox sandbox("kelm-version");
    const fs::path& base = sandbox.Path();
    fs::copy_file(OwnFile(), base / "copy");  // same bytes, another file
    std::ofstream(base / "text") << "1.2.3.4";

    for (const fs::path& path : {base / "copy", base / "text", base / "missing", fs::path()}) {
        std::vector<std::uint16_t> parts;
        // Preset so that a failed call which cleared or overwrote the caller's text would show.
        std::wstring text = L"unchanged";
        EXPECT_FALSE(GetFileVersionParts(path, parts)) << path;
        EXPECT_TRUE(parts.empty());
        EXPECT_FALSE(GetFileVersionString(path, text)) << path;
        EXPECT_EQ(text, L"unchanged");
    }
}

}  // namespace
