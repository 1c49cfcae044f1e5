// Unpacking update packages: good entries land under the destination, hostile
// ones are refused and reported, damaged data never replaces a file.
#include "desktop/ZipReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "bootstrapper/tests/SmallDisk.h"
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
    zip_extraction Extract(const std::vector<test_zip_entry>& entries,
                           const zip_extract_options& options = {}) {
        WriteTestZip(archive_, entries);
        ZipReader reader;
        EXPECT_TRUE(reader.Open(archive_));
        return reader.ExtractTo(destination_, options);
    }
    static zip_extract_options Protecting(const fs::path& program) {
        zip_extract_options options;
        options.protectedFile = program;
        return options;
    }
    // The names under the destination, the private folder of a run included.
    std::vector<std::string> Contents() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(destination_))
            names.push_back(entry.path().lexically_relative(destination_).string());
        std::sort(names.begin(), names.end());
        return names;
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

// A package with a refused entry is kept whole or not at all: every refusal
// is reported, and nothing of it reaches the disk.
TEST_F(ZipReaderTest, RefusesHostileEntriesReportsEachOneAndKeepsNothing) {
    const zip_extraction result = Extract({{"good.bin", "kept"},
                                           {"../x", "escape"},
                                           {"/abs", "absolute"},
                                           {"..\\y", "escape"},
                                           {"C:\\z", "drive"},
                                           {"late.bin", "late"}});
    EXPECT_EQ(result.problems.size(), 4u);
    EXPECT_TRUE(result.written.empty());
    EXPECT_EQ(Contents(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(sandbox_.Path() / "x"));
    EXPECT_FALSE(fs::exists(sandbox_.Path() / "y"));
    EXPECT_FALSE(fs::exists("/abs"));
}

// No link is gone through, wherever it leads: the folders are walked by
// descriptor, so a link planted for a folder never takes a file elsewhere.
TEST_F(ZipReaderTest, RefusesEveryFolderLinkAndMakesNoFolderOutside) {
    const fs::path outside = sandbox_.Path() / "outside";
    fs::create_directories(outside);
    fs::create_directories(destination_ / "inner");
    const struct {
        const char* link;
        fs::path target;
        const char* entry;
    } cases[] = {
        {"link", outside, "link/x"},
        {"link", outside, "link/made/by/zip/x"},
        {"dangling", sandbox_.Path() / "nowhere", "dangling/made/x"},
        {"inside", destination_ / "inner", "inside/made/y"},
    };
    for (const auto& c : cases) {
        fs::remove(destination_ / c.link);
        fs::create_directory_symlink(c.target, destination_ / c.link);
        const zip_extraction result = Extract({{"first.bin", "1"}, {c.entry, "escape"}});
        ASSERT_EQ(result.problems.size(), 1u) << c.entry;
        EXPECT_EQ(result.problems[0].entry, c.entry);
        EXPECT_TRUE(result.written.empty()) << c.entry;
        EXPECT_FALSE(fs::exists(destination_ / "first.bin")) << c.entry;
        EXPECT_TRUE(fs::is_empty(outside)) << c.entry;
        EXPECT_TRUE(fs::is_empty(destination_ / "inner")) << c.entry;
        EXPECT_FALSE(fs::exists(sandbox_.Path() / "nowhere")) << c.entry;
    }
}

// Another process swaps a folder for a link after the entries were checked
// and written aside, just before they are moved into place.
TEST_F(ZipReaderTest, AFolderSwappedForALinkMeanwhileTakesNothingOutside) {
    const fs::path outside = sandbox_.Path() / "outside";
    fs::create_directories(outside);
    fs::create_directories(destination_ / "fw");
    std::ofstream(destination_ / "a.bin") << "old";
    zip_extract_options options;
    int asked = 0;
    // Asked once before the entries are written aside and once after.
    options.destinationPresent = [&] {
        if (++asked == 2) {
            fs::remove(destination_ / "fw");
            fs::create_directory_symlink(outside, destination_ / "fw");
        }
        return true;
    };
    const zip_extraction result = Extract({{"a.bin", "new"}, {"fw/b.bin", "beta"}}, options);
    ASSERT_EQ(result.problems.size(), 1u);
    EXPECT_EQ(result.problems[0].entry, "fw/b.bin");
    EXPECT_FALSE(result.incomplete);
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(ReadFile(destination_ / "a.bin"), "old");
    EXPECT_EQ(Contents(), (std::vector<std::string>{"a.bin", "fw"}));
}

TEST_F(ZipReaderTest, ACancelledExtractionWritesNothing) {
    const std::atomic<bool> cancelled{true};
    zip_extract_options options;
    options.cancelled = &cancelled;
    const zip_extraction result = Extract({{"fw/a.bin", "alpha"}, {"b.bin", "beta"}}, options);
    EXPECT_FALSE(result.Succeeded());
    EXPECT_TRUE(result.written.empty());
    EXPECT_TRUE(fs::is_empty(destination_));
}

// Cancelled while entries are being written: what was written goes again and
// the files that were there stay as they were.
TEST_F(ZipReaderTest, CancellingMidwayLeavesNoPartOfThePackage) {
    std::ofstream(destination_ / "e0.bin") << "old";
    std::vector<test_zip_entry> entries;
    for (int i = 0; i < 48; ++i)
        entries.push_back(
            {"fw/e" + std::to_string(i) + ".bin", std::string(512 * 1024, 'a' + i % 26)});
    WriteTestZip(archive_, entries);
    std::atomic<bool> cancelled{false};
    std::thread canceller([&] {
        // As soon as the first entries are written aside.
        while (!cancelled) {
            for (const auto& entry : fs::directory_iterator(destination_))
                if (entry.path().filename().string().rfind(".pud-", 0) == 0 &&
                    std::distance(fs::directory_iterator(entry.path()), fs::directory_iterator()) >
                        1)
                    cancelled = true;
        }
    });
    ZipReader reader;
    ASSERT_TRUE(reader.Open(archive_));
    zip_extract_options options;
    options.cancelled = &cancelled;
    const zip_extraction result = reader.ExtractTo(destination_, options);
    cancelled = true;
    canceller.join();
    ASSERT_FALSE(result.Succeeded());
    EXPECT_EQ(result.problems.back().reason, "распаковка прервана");
    EXPECT_TRUE(result.written.empty());
    EXPECT_EQ(Contents(), std::vector<std::string>{"e0.bin"});
    EXPECT_EQ(ReadFile(destination_ / "e0.bin"), "old");
}

// A cancel that comes once everything is written aside, just before the
// move, still stops the run, and says so: it is never taken for a success
// that wrote nothing.
TEST_F(ZipReaderTest, ACancelJustBeforeTheMoveIsAProblemAndKeepsTheOldFiles) {
    std::ofstream(destination_ / "a.bin") << "old";
    std::atomic<bool> cancelled{false};
    zip_extract_options options;
    options.cancelled = &cancelled;
    options.writtenAside = [&] { cancelled = true; };
    const zip_extraction result = Extract({{"a.bin", "new"}, {"fw/b.bin", "beta"}}, options);
    EXPECT_FALSE(result.Succeeded());
    ASSERT_EQ(result.problems.size(), 1u);
    EXPECT_EQ(result.problems[0].reason, "распаковка прервана");
    EXPECT_FALSE(result.incomplete);
    EXPECT_EQ(Contents(), std::vector<std::string>{"a.bin"});
    EXPECT_EQ(ReadFile(destination_ / "a.bin"), "old");
}

// Folders only: nothing that a counter could be updated from.
TEST_F(ZipReaderTest, APackageWithoutFilesIsNoSuccess) {
    const zip_extraction result = Extract({{"fw/", ""}, {"fw/sub/", ""}});
    EXPECT_FALSE(result.Succeeded());
    ASSERT_EQ(result.problems.size(), 1u);
    EXPECT_EQ(result.problems[0].reason, "В архиве обновления нет файлов");
    EXPECT_EQ(Contents(), std::vector<std::string>{});
}

// A run killed while it moved files into place left its private folder (the
// package files not yet moved, the files replaced): the next run removes
// it, and nothing else that merely looks like one.
TEST_F(ZipReaderTest, TheNextRunRemovesWhatAKilledRunLeft) {
    const fs::path leftover = destination_ / ".pud-Ab3xY9";
    fs::create_directories(leftover);
    std::ofstream(leftover / "0") << "package file";
    std::ofstream(leftover / "b0") << "replaced file";
    const fs::path outside = sandbox_.Path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "0") << "keep";
    fs::create_directory_symlink(outside, destination_ / ".pud-Link00");
    fs::create_directories(destination_ / ".pud-users-own");
    std::ofstream(destination_ / ".pud-File00") << "a file, not a run's folder";

    const zip_extraction result = Extract({{"a.bin", "new"}});
    EXPECT_TRUE(result.Succeeded());
    EXPECT_EQ(Contents(),
              (std::vector<std::string>{".pud-File00", ".pud-Link00", ".pud-users-own", "a.bin"}));
    EXPECT_EQ(ReadFile(outside / "0"), "keep");
}

// A failure while moving into place (a folder where a file goes) puts back
// what the files already moved replaced and takes away the folders made.
TEST_F(ZipReaderTest, AFailureWhileMovingIntoPlacePutsBackWhatWasThere) {
    std::ofstream(destination_ / "a.bin") << "old";
    fs::create_directories(destination_ / "z.bin");
    const zip_extraction result =
        Extract({{"a.bin", "new"}, {"new/b.bin", "beta"}, {"z.bin", "file"}});
    ASSERT_EQ(result.problems.size(), 1u);
    EXPECT_EQ(result.problems[0].entry, "z.bin");
    EXPECT_FALSE(result.incomplete);
    EXPECT_TRUE(result.written.empty());
    EXPECT_EQ(ReadFile(destination_ / "a.bin"), "old");
    EXPECT_EQ(Contents(), (std::vector<std::string>{"a.bin", "z.bin"}));
}

// A disk taken out leaves its bare mount-point folder: nothing goes there.
TEST_F(ZipReaderTest, NothingIsWrittenOnceTheDestinationIsGone) {
    for (int askedBeforeGone : {0, 1}) {
        int asked = 0;
        zip_extract_options options;
        options.destinationPresent = [&] { return asked++ < askedBeforeGone; };
        const zip_extraction result = Extract({{"fw/a.bin", "alpha"}}, options);
        ASSERT_EQ(result.problems.size(), 1u);
        EXPECT_EQ(result.problems[0].reason, "Диск, на который записываются файлы, отключён");
        EXPECT_EQ(Contents(), std::vector<std::string>{}) << askedBeforeGone;
    }
}

TEST_F(ZipReaderTest, AFileLinkIsReplacedNotFollowed) {
    std::ofstream(sandbox_.Path() / "target") << "untouched";
    fs::create_symlink(sandbox_.Path() / "target", destination_ / "f");
    EXPECT_TRUE(Extract({{"f", "new"}}).Succeeded());
    EXPECT_EQ(ReadFile(sandbox_.Path() / "target"), "untouched");
    EXPECT_EQ(ReadFile(destination_ / "f"), "new");
}

// The program started after the unpacking is never replaced: not as a plain
// file, not as a link, and not what a link in its place leads to.
TEST_F(ZipReaderTest, RefusesToOverwriteTheProgramStartedAfterwards) {
    const fs::path program = destination_ / "NewUpgrade.exe";
    const fs::path real = destination_ / "real" / "NewUpgrade.exe";
    const fs::path elsewhere = sandbox_.Path() / "elsewhere.exe";
    const struct {
        const char* what;
        fs::path linkTarget;  // empty: the program is a plain file
        const char* entry;
    } cases[] = {
        {"plain file", {}, "NewUpgrade.exe"},
        {"link inside", real, "NewUpgrade.exe"},
        {"link inside, its target", real, "real/NewUpgrade.exe"},
        {"link outside", elsewhere, "NewUpgrade.exe"},
        {"relative link", "real/NewUpgrade.exe", "./NewUpgrade.exe"},
    };
    for (const auto& c : cases) {
        fs::remove_all(destination_);
        fs::create_directories(real.parent_path());
        std::ofstream(real) << "program";
        std::ofstream(elsewhere) << "program";
        if (c.linkTarget.empty())
            std::ofstream(program) << "program";
        else
            fs::create_symlink(c.linkTarget, program);
        const zip_extraction result =
            Extract({{c.entry, "replaced"}, {"fw.bin", "data"}}, Protecting(program));
        ASSERT_EQ(result.problems.size(), 1u) << c.what;
        EXPECT_EQ(result.problems[0].entry, c.entry) << c.what;
        EXPECT_EQ(ReadFile(program), "program") << c.what;
        EXPECT_EQ(fs::is_symlink(program), !c.linkTarget.empty()) << c.what;
        EXPECT_EQ(ReadFile(real), "program") << c.what;
        EXPECT_EQ(ReadFile(elsewhere), "program") << c.what;
        EXPECT_FALSE(fs::exists(destination_ / "fw.bin")) << c.what;
    }
}

// A damaged entry anywhere in the package: reported, and neither it nor the
// good entries before it replace anything.
TEST_F(ZipReaderTest, DamagedEntriesAreReportedAndLeaveNoFile) {
    const test_zip_entry damaged[] = {
        {"crc.bin", "payload", std::nullopt, 0x12345678u},
        {"short.bin", "payload", 3u, std::nullopt},
        {"huge.bin", "payload", 0xFFFFFFFFull, std::nullopt},
    };
    for (const test_zip_entry& entry : damaged) {
        fs::remove_all(destination_);
        fs::create_directories(destination_);
        std::ofstream(destination_ / "good.bin") << "old";
        std::ofstream(destination_ / "crc.bin") << "old";
        const zip_extraction result = Extract({{"good.bin", "new"}, entry});
        ASSERT_EQ(result.problems.size(), 1u) << entry.name;
        EXPECT_EQ(result.problems[0].entry, entry.name);
        EXPECT_TRUE(result.written.empty());
        EXPECT_EQ(ReadFile(destination_ / "good.bin"), "old") << entry.name;
        EXPECT_EQ(ReadFile(destination_ / "crc.bin"), "old") << entry.name;
        EXPECT_EQ(Contents(), (std::vector<std::string>{"crc.bin", "good.bin"})) << entry.name;
    }
}

// A disk too small for the package: one problem, not one per entry, and the
// disk as it was.
TEST_F(ZipReaderTest, AFullDiskKeepsNothingAndReportsOnce) {
    const SmallDisk disk(destination_, "1m");
    if (!disk.Mounted()) GTEST_SKIP() << "no small file system can be mounted here";
    std::ofstream(destination_ / "old.bin") << "old";
    std::vector<test_zip_entry> entries;
    for (int i = 0; i < 200; ++i)
        entries.push_back(
            {"fw/e" + std::to_string(i) + ".bin", std::string(16 * 1024, 'a' + i % 26)});
    const zip_extraction result = Extract(entries);
    ASSERT_EQ(result.problems.size(), 1u);
    EXPECT_EQ(result.problems[0].detail, "на диске недостаточно места");
    EXPECT_FALSE(result.incomplete);
    EXPECT_EQ(Contents(), std::vector<std::string>{"old.bin"});
}

TEST_F(ZipReaderTest, StopsWritingAtTheTotalCap) {
    zip_extract_options options;
    options.limits.maxTotalBytes = 100 * 1024;
    const zip_extraction result = Extract(
        {{"a.bin", std::string(60 * 1024, 'a')}, {"b.bin", std::string(60 * 1024, 'b')}}, options);
    ASSERT_EQ(result.problems.size(), 1u);
    EXPECT_EQ(result.problems[0].entry, "b.bin");
    EXPECT_EQ(Contents(), std::vector<std::string>{});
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
