/*
 * Checks how CSettingsKeeper turns a settings file into a set of enabled log levels, and how
 * SelectModuleLevels picks the list that applies to one program. The fixture puts the file's path
 * in the sandboxed registry before a test builds its keeper, because the keeper loads the file
 * while it is constructed. Tests of the watch thread pass false to the constructor; the others
 * pass true and look only at what was loaded. Reloads by that thread arrive at some later moment,
 * so tests wait for them by polling with a deadline.
 */
#include "foundation/SettingsKeeper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/LogClient.h"
#include "platform/Registry.h"
#include "platform/testing/TestSandbox.h"

namespace fs = std::filesystem;
using platform::testing::TestSandbox;
using ZR480::Greyfin::CSettingsKeeper;
using ZR480::Greyfin::SelectModuleLevels;

namespace {

class SettingsKeeperTest : public ::testing::Test {
protected:
    // Creates the folder and the registry value but not the file itself. Tests that need a missing
    // file rely on this, and the others must call Write before they build a keeper.
    void SetUp() override {
        fs::create_directories(base_ / "settings");
        settings_ = base_ / "settings" / "gfsettings.xml";
        ASSERT_TRUE(platform::Registry::WriteString(platform::Hive::LocalMachine,
                                                    ZR480::Greyfin::kGreyfinSettingsKey,
                                                    "settings_filename", settings_.string()));
    }

    // A settings file that gives every unlisted program `list`.
    static std::string ForOthers(const std::string& list) {
        // The list lands in a single-quoted attribute, so it must not contain a single quote. With
        // no clients section, the running test program counts as unlisted and gets this list.
        return "<GreyfinSettings><globals><loglevel><nontraced_modules val='" + list +
               "'/></loglevel></globals></GreyfinSettings>";
    }
    static void Write(const fs::path& path, const std::string& text) {
        // The temporary stream is closed at the end of the statement, so the text has been handed
        // to the file system before Write returns. Truncating and writing are separate steps, so a
        // watcher may briefly find the file empty.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    // Polls until the level's state is `enabled`; false when it never gets there.
    static bool BecomesEnabled(CSettingsKeeper& keeper, unsigned level, bool enabled) {
        // The steady clock keeps a change of system time from altering the wait. The ten seconds
        // are spent only when the test is about to fail.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            if (keeper.IsLevelEnabled(level) == enabled) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Polls until the watch thread has ended; false when it never does.
    static bool StopsWatching(const CSettingsKeeper& keeper) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (keeper.IsWatching() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Asked once more after the loop, so a thread that ends right at the deadline still counts
        // as stopped.
        return !keeper.IsWatching();
    }

    // Must stay declared before base_, whose initializer calls sandbox_.Path(); members are
    // initialized in declaration order.
    TestSandbox sandbox_{"kelm-gs", TestSandbox::UserFolders::Inside};
    const fs::path base_ = sandbox_.Path();
    fs::path settings_;
};

// `on` and `off` are samples around the edges of the list, not the whole set: for "5,10-12,300+"
// they include 9 and 13, just outside the range, and 299, just below the open end.
struct ListCase {
    const char* list;
    std::vector<unsigned> on;
    std::vector<unsigned> off;
};

// Names the case in test listings (the default would print the bytes of its pointers).
void PrintTo(const ListCase& c, std::ostream* out) {
    *out << ::testing::PrintToString(std::string(c.list));
}

// Joins the fixture through WithParamInterface, because TestWithParam would bring in a second
// ::testing::Test base.
class LevelListTable : public SettingsKeeperTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(LevelListTable, EnablesExactlyTheListedLevels) {
    const ListCase& c = GetParam();
    Write(settings_, ForOthers(c.list));
    CSettingsKeeper keeper(true);
    for (unsigned level : c.on) EXPECT_TRUE(keeper.IsLevelEnabled(level)) << c.list << " " << level;
    for (unsigned level : c.off) {
        EXPECT_FALSE(keeper.IsLevelEnabled(level)) << c.list << " " << level;
    }
}

// The odd forms pin the parsing rules. "300+" has no upper end, so 0xFFFFFFFF is on. The reversed
// range "12-10" enables nothing. The empty item in "5,,7" and the non-number "x8" both enable
// level 0, while "-5", "5-" and "+5" enable nothing at all. Order does not matter when an open
// range overlaps a single level, as in "400+,450" and "450,400+".
INSTANTIATE_TEST_SUITE_P(
    Cases, LevelListTable,
    ::testing::Values(ListCase{"5,10-12,300+",
                               {5, 10, 11, 12, 300, 511, 512, 100000, 0xFFFFFFFF},
                               {0, 4, 6, 9, 13, 299}},
                      ListCase{"400+,450", {400, 450, 1000}, {0, 399}},
                      ListCase{"450,400+", {400, 450, 451}, {399}},
                      ListCase{"12-10", {}, {0, 10, 11, 12, 99}},
                      ListCase{"5,,7", {0, 5, 7}, {1, 6, 8}}, ListCase{"-5,5-,+5", {}, {0, 5, 6}},
                      ListCase{"600-700", {600, 650, 700}, {0, 599, 701}},
                      ListCase{"500-520,1000", {500, 511, 512, 520, 1000}, {499, 521, 999, 1001}},
                      ListCase{" 7 ,x8", {0, 7}, {8}}, ListCase{"", {}, {0, 1, 99, 100}}));

TEST_F(SettingsKeeperTest, WithoutAFileLevelsBelow100AreOn) {
    CSettingsKeeper keeper(true);
    EXPECT_TRUE(keeper.IsLevelEnabled(0));
    EXPECT_TRUE(keeper.IsLevelEnabled(99));
    EXPECT_FALSE(keeper.IsLevelEnabled(100));
    EXPECT_FALSE(keeper.IsLevelEnabled(223));
}

TEST_F(SettingsKeeperTest, AnOversizedFileIsNotReadAndTheDefaultsHold) {
    Write(settings_, ForOthers("150"));
    // 17u << 20 is 17,825,792 bytes. The list for level 150 still stands at the front of the file,
    // so level 150 staying off shows that the file was rejected for its size.
    fs::resize_file(settings_, 17u << 20);  // sparse: only the size matters
    CSettingsKeeper keeper(true);
    EXPECT_FALSE(keeper.IsLevelEnabled(150));
    EXPECT_TRUE(keeper.IsLevelEnabled(99));
}

TEST_F(SettingsKeeperTest, WithoutARegistryValueTheFileComesFromTheConfigurationFolder) {
    // Takes back the value that SetUp wrote, so the keeper has to fall back to
    // kelm/log/gfsettings.xml below the sandbox's config folder.
    platform::Registry::DeleteValue(platform::Hive::LocalMachine,
                                    ZR480::Greyfin::kGreyfinSettingsKey, "settings_filename");
    fs::create_directories(base_ / "config" / "kelm" / "log");
    Write(base_ / "config" / "kelm" / "log" / "gfsettings.xml", ForOthers("150"));
    CSettingsKeeper keeper(true);
    EXPECT_EQ(keeper.SettingsPath(),
              (base_ / "config" / "kelm" / "log" / "gfsettings.xml").string());
    EXPECT_TRUE(keeper.IsLevelEnabled(150));
    // Level 1 is on by default, so finding it off shows that a loaded list replaces the defaults
    // and does not add to them.
    EXPECT_FALSE(keeper.IsLevelEnabled(1));
}

struct SelectCase {
    const char* what;
    const char* text;
    const char* expected;
};

// Names the case in test listings (the default would print the bytes of its pointers).
void PrintTo(const SelectCase& c, std::ostream* out) { *out << c.what; }

class ModuleSelectionTable : public ::testing::TestWithParam<SelectCase> {};

TEST_P(ModuleSelectionTable, PicksTheModulesList) {
    const std::string text = GetParam().text;
    EXPECT_EQ(
        SelectModuleLevels(text.data(), static_cast<std::uint32_t>(text.size()), "agentzuv.exe"),
        GetParam().expected)
        << GetParam().what;
}

constexpr const char* kGlobals =
    "<globals><loglevel><traced_modules val='1-5'/><nontraced_modules "
    "val='9'/></loglevel></globals>";

// The cases fix the order of choice. A module entry with the program's name gives its own
// loglevel; an entry without one gives traced_modules; no entry gives nontraced_modules. Names
// compare without case but in full, so "AgentZUV.EXE" matches and "agentzuv.exe.old" does not.
// With two entries of the same name the first decides, even though only the second has a list: the
// result is "1-5", not "7".
INSTANTIATE_TEST_SUITE_P(
    Cases, ModuleSelectionTable,
    ::testing::Values(
        SelectCase{"own list",
                   "<GreyfinSettings><clients><module><name val='other.exe'/><loglevel val='1'/>"
                   "</module><module><name val='AgentZUV.EXE'/><loglevel val='23,88'/></module>"
                   "</clients>"
                   "<globals><loglevel><traced_modules val='1-5'/></loglevel>"
                   "</globals></GreyfinSettings>",
                   "23,88"},
        SelectCase{"listed without a list",
                   "<GreyfinSettings><clients><module><name val='agentzuv.exe'/>"
                   "</module></clients><globals><loglevel><traced_modules val='1-5'/>"
                   "<nontraced_modules val='9'/></loglevel></globals></GreyfinSettings>",
                   "1-5"},
        SelectCase{
            "not listed",
            "<GreyfinSettings><clients><module><name val='agentzuv.exe.old'/>"
            "<loglevel val='7'/></module></clients><globals><loglevel><traced_modules val='1-5'/>"
            "<nontraced_modules val='9'/></loglevel></globals></GreyfinSettings>",
            "9"},
        SelectCase{
            "first match wins",
            "<GreyfinSettings><clients><module><name val='agentzuv.exe'/></module>"
            "<module><name val='agentzuv.exe'/><loglevel val='7'/></module></clients>"
            "<globals><loglevel><traced_modules val='1-5'/></loglevel></globals></GreyfinSettings>",
            "1-5"},
        SelectCase{"no clients",
                   "<GreyfinSettings><globals><loglevel><traced_modules val='1-5'/>"
                   "<nontraced_modules val='9'/></loglevel></globals></GreyfinSettings>",
                   "9"},
        SelectCase{"commented out",
                   "<GreyfinSettings><clients><!-- <module><name val='agentzuv.exe'/>"
                   "<loglevel val='7'/></module> --></clients><globals><loglevel>"
                   "<nontraced_modules val='9'/></loglevel></globals></GreyfinSettings>",
                   "9"},
        SelectCase{"no root",
                   "<Settings><globals><loglevel><nontraced_modules val='9'/></loglevel>"
                   "</globals></Settings>",
                   ""},
        SelectCase{"no globals", "<GreyfinSettings></GreyfinSettings>", ""}));

TEST_F(SettingsKeeperTest, AChangedFileIsPickedUpAndAFolderChangeEndsTheWatch) {
    Write(settings_, ForOthers("150"));
    CSettingsKeeper keeper(false);
    ASSERT_TRUE(keeper.IsLevelEnabled(150));

    Write(settings_, ForOthers("160"));
    EXPECT_TRUE(BecomesEnabled(keeper, 160, true));
    // Needs no polling of its own: once 160 is on, the new list is in force and the old one is
    // gone.
    EXPECT_FALSE(keeper.IsLevelEnabled(150));

    // A file replaced by a rename (as editors save) counts as a write too.
    Write(base_ / "settings" / "new.tmp", ForOthers("170"));
    // The temporary file sits in the same folder, so the rename stays within one file system and
    // swaps the content in one step. Creating that file in the watched folder must not end the
    // watch, which the IsWatching check below confirms.
    fs::rename(base_ / "settings" / "new.tmp", settings_);
    EXPECT_TRUE(BecomesEnabled(keeper, 170, true));

    EXPECT_TRUE(keeper.IsWatching());
    fs::create_directory(base_ / "settings" / "sub");
    EXPECT_TRUE(StopsWatching(keeper)) << "the watch ends with the folder change";
    // Written only after the thread has ended, so no late reload can race with the two checks. The
    // levels stay as last loaded, with 170 on.
    Write(settings_, ForOthers("180"));
    EXPECT_FALSE(keeper.IsLevelEnabled(180));
    EXPECT_TRUE(keeper.IsLevelEnabled(170));
}

TEST_F(SettingsKeeperTest, NoWatchWhenTheFileWasMissingAtStart) {
    CSettingsKeeper keeper(false);
    // Checked before the file is written: with a watch running, level 150 being off right after
    // the write would prove nothing.
    EXPECT_FALSE(keeper.IsWatching()) << "nothing follows the file, so nothing can change";
    Write(settings_, ForOthers("150"));
    EXPECT_FALSE(keeper.IsLevelEnabled(150));
    EXPECT_TRUE(keeper.IsLevelEnabled(1));
}

TEST_F(SettingsKeeperTest, ReadersNeverSeeAHalfBuiltSetDuringAReload) {
    // Neither file enables level 50; a reader that ever sees it on has caught
    // the levels between two states.
    const fs::path first = base_ / "settings" / "a.xml";
    const fs::path second = base_ / "settings" / "b.xml";
    Write(first, ForOthers("200-300"));
    Write(second, ForOthers("400+"));
    Write(settings_, ForOthers("200-300"));
    CSettingsKeeper keeper(true);
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!done) {
                // Level 50 is also below 100, so a reload that passed through the defaults on its
                // way would be caught as well.
                if (keeper.IsLevelEnabled(50)) ++wrong;
            }
        });
    }
    // Even rounds load "400+" and odd rounds "200-300". The keeper starts with "200-300", so every
    // round, including the first, really changes the set under the readers.
    for (int i = 0; i < 2000; ++i) keeper.Load((i % 2 ? first : second).string());
    // Must come before the joins, since the readers loop until they see it. Joining here also
    // keeps them from using the keeper after it is destroyed.
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
