// Unpacking update packages: good entries land under the destination, hostile
// ones are refused and reported, damaged data never replaces a file.
#include "desktop/ZipReader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "desktop/tests/TestZips.h"
#include "platform/testing/TestSandbox.h"

namespace NvxUpdate {
namespace {

namespace fs = std::filesystem;
using testing::test_zip_entry;
using testing::WriteTestZip;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ZipReaderTest : public ::testing::Test {
protected:
    zip_extraction Extract(const std::vector<test_zip_entry>& entries, const fs::path& program = {},
                           const zip_limits& limits = {}) {
        WriteTestZip(archive_, entries);
        ZipReader reader;
        EXPECT_TRUE(reader.Open(archive_));
        return reader.ExtractTo(destination_, program, limits);
    }

    platform::testing::TestSandbox sandbox_{"zip-reader"};
    fs::path archive_ = sandbox_.Path() / "package.zip";
    fs::path destination_ = sandbox_.Path() / "disk";
    void SetUp() override { fs::create_directories(destination_); }
};

TEST(ZipEntryNames, OnlyNamesThatStayInsideAreSafe) {
    const struct {
        const char* name;
        bool safe;
    } cases[] = {
        {"a.bin", true}, {"dir/a.bin", true}, {"dir\\a.bin", true},   {"a..b", true},
        {"../x", false}, {"..\\x", false},    {"dir/../../x", false}, {"dir\\..", false},
        {"/abs", false}, {"\\abs", false},    {"c:x", false},         {"C:\\x", false},
        {"", false},     {"..", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsSafeEntryName(c.name), c.safe) << c.name;
}

TEST_F(ZipReaderTest, ListsFilesAndFoldersApart) {
    WriteTestZip(archive_, {{"fw/", ""}, {"fw/a.bin", "A"}, {"b.bin", "B"}});
    ZipReader reader;
    ASSERT_TRUE(reader.Open(archive_));
    ASSERT_TRUE(reader.ListEntries());
    EXPECT_EQ(reader.FolderNames(), std::vector<std::string>{"fw/"});
    EXPECT_EQ(reader.FileNames(), (std::vector<std::string>{"fw/a.bin", "b.bin"}));
    reader.Close();
    EXPECT_TRUE(reader.FileNames().empty());
    EXPECT_FALSE(reader.IsOpen());
}

TEST_F(ZipReaderTest, UnpacksFilesAndTheirFolders) {
    const std::string big(300 * 1024, 'z');
    const zip_extraction result =
        Extract({{"fw/", ""}, {"fw/a.bin", "alpha"}, {"sub\\b.bin", big}, {"c.txt", ""}});
    EXPECT_TRUE(result.Succeeded()) << result.problems.front().Line();
    EXPECT_EQ(ReadFile(destination_ / "fw" / "a.bin"), "alpha");
    EXPECT_EQ(ReadFile(destination_ / "sub" / "b.bin"), big);
    EXPECT_TRUE(fs::exists(destination_ / "c.txt"));
    EXPECT_EQ(result.written.size(), 3u);
}

TEST_F(ZipReaderTest, RefusesHostileEntriesAndReportsEachOne) {
    const zip_extraction result = Extract({{"../x", "escape"},
                                           {"/abs", "absolute"},
                                           {"..\\y", "escape"},
                                           {"C:\\z", "drive"},
                                           {"good.bin", "kept"}});
    EXPECT_EQ(result.problems.size(), 4u);
    EXPECT_EQ(result.written, std::vector<std::string>{"good.bin"});
    EXPECT_EQ(ReadFile(destination_ / "good.bin"), "kept");
    EXPECT_FALSE(fs::exists(sandbox_.Path() / "x"));
    EXPECT_FALSE(fs::exists(sandbox_.Path() / "y"));
    EXPECT_FALSE(fs::exists("/abs"));
}

// A refused entry leaves no trace outside: not even the folders it names.
TEST_F(ZipReaderTest, RefusesAFolderLinkLeadingOutsideBeforeMakingAnyFolder) {
    const fs::path outside = sandbox_.Path() / "outside";
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, destination_ / "link");
    fs::create_directory_symlink(sandbox_.Path() / "nowhere", destination_ / "dangling");
    fs::create_directories(destination_ / "inner");
    fs::create_directory_symlink(destination_ / "inner", destination_ / "inside");
    const zip_extraction result = Extract({{"link/x", "escape"},
                                           {"link/made/by/zip/x", "escape"},
                                           {"dangling/made/x", "escape"},
                                           {"inside/made/y", "kept"}});
    EXPECT_EQ(result.problems.size(), 3u);
    EXPECT_EQ(result.written, std::vector<std::string>{"inside/made/y"});
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(sandbox_.Path() / "nowhere"));
    EXPECT_EQ(ReadFile(destination_ / "inner" / "made" / "y"), "kept");
}

TEST_F(ZipReaderTest, ACancelledExtractionWritesNothing) {
    const std::atomic<bool> cancelled{true};
    WriteTestZip(archive_, {{"fw/a.bin", "alpha"}, {"b.bin", "beta"}});
    ZipReader reader;
    ASSERT_TRUE(reader.Open(archive_));
    const zip_extraction result = reader.ExtractTo(destination_, {}, {}, &cancelled);
    EXPECT_FALSE(result.Succeeded());
    EXPECT_TRUE(result.written.empty());
    EXPECT_TRUE(fs::is_empty(destination_));
}

TEST_F(ZipReaderTest, AFileLinkIsReplacedNotFollowed) {
    std::ofstream(sandbox_.Path() / "target") << "untouched";
    fs::create_symlink(sandbox_.Path() / "target", destination_ / "f");
    EXPECT_TRUE(Extract({{"f", "new"}}).Succeeded());
    EXPECT_EQ(ReadFile(sandbox_.Path() / "target"), "untouched");
    EXPECT_EQ(ReadFile(destination_ / "f"), "new");
}

TEST_F(ZipReaderTest, RefusesToOverwriteTheProgramStartedAfterwards) {
    std::ofstream(destination_ / "NewUpgrade.exe") << "program";
    const zip_extraction result = Extract({{"NewUpgrade.exe", "replaced"}, {"fw.bin", "data"}},
                                          destination_ / "NewUpgrade.exe");
    ASSERT_EQ(result.problems.size(), 1u);
    EXPECT_EQ(result.problems[0].entry, "NewUpgrade.exe");
    EXPECT_EQ(ReadFile(destination_ / "NewUpgrade.exe"), "program");
    EXPECT_EQ(ReadFile(destination_ / "fw.bin"), "data");
}

TEST_F(ZipReaderTest, DamagedEntriesAreReportedAndLeaveNoFile) {
    std::ofstream(destination_ / "crc.bin") << "old";
    const zip_extraction result = Extract({
        {"crc.bin", "payload", std::nullopt, 0x12345678u},
        {"short.bin", "payload", 3u, std::nullopt},
        {"huge.bin", "payload", 0xFFFFFFFFull, std::nullopt},
    });
    EXPECT_EQ(result.problems.size(), 3u);
    EXPECT_TRUE(result.written.empty());
    EXPECT_EQ(ReadFile(destination_ / "crc.bin"), "old");
    EXPECT_FALSE(fs::exists(destination_ / "short.bin"));
    EXPECT_FALSE(fs::exists(destination_ / "huge.bin"));
    for (const auto& entry : fs::directory_iterator(destination_))
        EXPECT_NE(entry.path().filename().string().rfind(".pud-", 0), 0u) << entry.path();
}

TEST_F(ZipReaderTest, StopsWritingAtTheTotalCap) {
    zip_limits limits;
    limits.maxTotalBytes = 100 * 1024;
    const zip_extraction result =
        Extract({{"a.bin", std::string(60 * 1024, 'a')}, {"b.bin", std::string(60 * 1024, 'b')}},
                {}, limits);
    EXPECT_EQ(result.written, std::vector<std::string>{"a.bin"});
    ASSERT_EQ(result.problems.size(), 1u);
    EXPECT_FALSE(fs::exists(destination_ / "b.bin"));
}

TEST_F(ZipReaderTest, AnArchiveThatIsNoZipIsAFailure) {
    std::ofstream(archive_) << "<html>not a package</html>";
    ZipReader reader;
    EXPECT_FALSE(reader.Open(archive_));
    const zip_extraction result = reader.ExtractTo(destination_);
    EXPECT_FALSE(result.Succeeded());
}

}  // namespace
}  // namespace NvxUpdate
