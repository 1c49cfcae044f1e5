/*
 * Checks how the agent's update options are parsed, printed, stored and turned into the wait until
 * the next check. The plain tests feed texts to check_time and agent_options and compare whole
 * values. The CAgentOptionsTest cases work on a registry store kept in a sandbox: they plant or
 * read values past the object, and some build a second CAgentOptions to see what was really
 * stored. The last two groups set the process's time zone in SetUp and drop it in TearDown,
 * because GetNextCheckTime works on local time.
 */
#include "shared_messages/AgentOptions.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "foundation/RegistryUtils.h"
#include "foundation/TextUtils.h"
#include "foundation/testing/UtcTime.h"
#include "platform/testing/TestSandbox.h"

using namespace Zuv::Service;
using platform::testing::TestSandbox;
using ZR480::Utilities::RootKey;
using ZR480::Utilities::testing::UtcSeconds;

namespace {

TEST(CheckTimeTest, ParsesHoursAndMinutes) {
    struct Case {
        const wchar_t* text;
        int hour;
        int minute;
    };
    // A text of the wrong shape, such as "07:5" with its single minute digit, gives 3:00 as a
    // whole. Otherwise the fields fall back separately, the hour to 3 and the minute to 0: "23:75"
    // gives 23:00 and "ab:30" gives 3:30. The limits are inclusive, so "24:60" is kept as it is.
    const std::vector<Case> cases = {
        {L"7:05", 7, 5},
        {L"07:05", 7, 5},
        {L"23:59", 23, 59},
        {L"0:00", 0, 0},
        {L"07:5", 3, 0},
        {L"25:00", 3, 0},
        {L"23:75", 23, 0},
        {L"24:60", 24, 60},
        {L"99:99", 3, 0},
        {L"", 3, 0},
        {L"123:00", 3, 0},
        {L" 7:05", 3, 0},
        {L"-1:00", 3, 0},
        {L"7:05:00", 3, 0},
        {L"7-05", 3, 0},
        // Groups of letters match the pattern but hold no number.
        {L"ab:cd", 3, 0},
        {L"_1:00", 3, 0},
        {L"7:cd", 7, 0},
        {L"ab:30", 3, 30},
        {L"1_:0x", 1, 0},
        {L"7::5", 3, 0},
        {L"7:0é", 3, 0},
    };
    for (const auto& c : cases) {
        const check_time parsed = check_time::Parse(c.text);
        EXPECT_EQ(parsed.hour, c.hour) << "\"" << ZR480::Utilities::ToUtf8(c.text) << "\"";
        EXPECT_EQ(parsed.minute, c.minute) << "\"" << ZR480::Utilities::ToUtf8(c.text) << "\"";
    }
}

TEST(CheckTimeTest, PrintsTwoDigitFields) {
    EXPECT_EQ(check_time{}.ToText(), L"03:00");
    EXPECT_EQ(check_time::Parse(L"7:05").ToText(), L"07:05");
    // Parse lets 24:60 through, so the printer must show it unchanged and not carry it over into
    // the next day.
    EXPECT_EQ((check_time{24, 60}).ToText(), L"24:60");
}

TEST(AgentOptionsTest, PrintsTheOptionsElement) {
    agent_options options;
    EXPECT_EQ(
        options.ToXml(),
        "<app_options server_name=\"\" autoupdate=\"0\" check_firmware_updates_time=\"03:00\" "
        "check_firmware_updates_enabled=\"0\" />");
    // The value holds all four characters that need entities here, next to Cyrillic letters that
    // must come out as plain UTF-8.
    options.server_name = L"upd&ate.example <1> \"Кельм\"";
    options.autoupdate = true;
    options.check_firmware_updates_time = {7, 5};
    options.check_firmware_updates_enabled = true;
    EXPECT_EQ(options.ToXml(),
              "<app_options server_name=\"upd&amp;ate.example &lt;1&gt; &quot;Кельм&quot;\" "
              "autoupdate=\"1\" "
              "check_firmware_updates_time=\"07:05\" check_firmware_updates_enabled=\"1\" />");
    EXPECT_EQ(agent_options::FromXml(options.ToXml()), options);
}

TEST(AgentOptionsTest, ReadingStopsAtTheFirstMissingAttribute) {
    struct Case {
        const char* text;
        agent_options expected;
    };
    // The attributes are read in the order in which ToXml prints them. Without autoupdate, the
    // time 07:05 and the enabled flag behind it are ignored although they are present. A value
    // that is present but odd does not stop the reading: autoupdate "true" counts as false,
    // "ab:cd" as 3:00, and the flag after them is still read. The root's name does not matter.
    const std::vector<Case> cases = {
        {"<app_options server_name=\"s\" check_firmware_updates_time=\"07:05\" "
         "check_firmware_updates_enabled=\"1\"/>",
         {false, L"s", {3, 0}, false}},
        {"<app_options server_name=\"s\" autoupdate=\"1\" check_firmware_updates_enabled=\"1\"/>",
         {true, L"s", {3, 0}, false}},
        {"<anything server_name=\"s\" autoupdate=\"true\" check_firmware_updates_time=\"ab:cd\" "
         "check_firmware_updates_enabled=\"1\"/>",
         {false, L"s", {3, 0}, true}},
        {"<app_options autoupdate=\"1\"/>", {}},
        {"not xml", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(agent_options::FromXml(c.text), c.expected) << c.text;
}

// The XML reader steps over the end of a text that ends in a UTF-8 lead byte;
// such a request must read as no options, never as bytes that follow it.
TEST(AgentOptionsTest, TextThatIsNotUtf8IsRefusedLikeTextThatIsNotXml) {
    using namespace std::string_literals;
    // The byte E6 announces a three-byte character that never comes. The second text needs the s
    // suffix because it holds a zero byte, where a plain C string would end. C0 AF is an overlong
    // form, which UTF-8 forbids.
    const std::string requests[] = {
        "<o server_name=\"ab\xE6",
        "<o server_name=\"ab\xE6\0x\" autoupdate=\"1\"/>"s,
        "<app_options server_name=\"\xC0\xAF\" autoupdate=\"1\"/>",
    };
    for (const auto& request : requests)
        EXPECT_EQ(agent_options::FromXml(request), agent_options{});
}

// Store and Stored go to the registry directly, past CAgentOptions, so a test can tell what is
// stored from what an object merely remembers. The fixture, and the sandbox with it, is built anew
// for each test.
class CAgentOptionsTest : public ::testing::Test {
protected:
    static std::wstring Stored(const wchar_t* name) {
        std::wstring value;
        ZR480::Utilities::RegReadStringW(kAgentRegistryKey, name, value, RootKey::CurrentUser);
        return value;
    }
    // ASSERT_TRUE needs a function that returns void, and on failure it leaves only this helper:
    // the test is marked as failed but runs on.
    static void Store(const wchar_t* name, const std::wstring& value) {
        ASSERT_TRUE(ZR480::Utilities::RegWriteStringW(kAgentRegistryKey, name, value,
                                                      RootKey::CurrentUser));
    }

    TestSandbox sandbox_{"kelm-options", TestSandbox::UserFolders::Inside};
};

TEST_F(CAgentOptionsTest, StartsFromDefaultsAndKeepsWhatWasSet) {
    CAgentOptions options;
    EXPECT_EQ(options.Get(), agent_options{});
    const agent_options changed{true, L"updates.example", {7, 5}, true};
    options.Set(changed);
    EXPECT_EQ(options.Get(), changed);
    EXPECT_TRUE(options.GetAutoUpdate());
    EXPECT_EQ(options.GetServerName(), L"updates.example");
    EXPECT_EQ(options.GetCheckTime(), (check_time{7, 5}));
    EXPECT_EQ(options.ToXml(), changed.ToXml());

    EXPECT_EQ(Stored(L"AutoUpdate"), L"1");
    EXPECT_EQ(Stored(L"ServerName"), L"updates.example");
    EXPECT_EQ(Stored(L"CheckFirmwareUpdatesTime"), L"07:05");
    EXPECT_EQ(Stored(L"CheckFirmwareUpdatesEnabled"), L"1");
    // A fresh object has nothing but the store to read from, so this compares the stored form as a
    // whole.
    EXPECT_EQ(CAgentOptions().Get(), changed);
}

TEST_F(CAgentOptionsTest, WritesOnlyTheValuesThatChanged) {
    CAgentOptions options;
    options.Set({true, L"a", {4, 0}, true});
    // Marks in the store show which values Set rewrites.
    for (const wchar_t* name : {L"AutoUpdate", L"ServerName", L"CheckFirmwareUpdatesTime",
                                L"CheckFirmwareUpdatesEnabled"}) {
        // The marks go in behind the object's back. It still holds the values set above, and it is
        // against those that Set must compare, not against the store.
        Store(name, L"mark");
    }
    options.Set({true, L"a", {4, 0}, true});
    EXPECT_EQ(Stored(L"AutoUpdate"), L"mark");
    EXPECT_EQ(Stored(L"ServerName"), L"mark");
    EXPECT_EQ(Stored(L"CheckFirmwareUpdatesTime"), L"mark");
    EXPECT_EQ(Stored(L"CheckFirmwareUpdatesEnabled"), L"mark");

    // Only the server name (a to b) and the time (4:00 to 4:30) differ from the held values, so
    // just these two marks are overwritten.
    options.Set({true, L"b", {4, 30}, true});
    EXPECT_EQ(Stored(L"AutoUpdate"), L"mark");
    EXPECT_EQ(Stored(L"ServerName"), L"b");
    EXPECT_EQ(Stored(L"CheckFirmwareUpdatesTime"), L"04:30");
    EXPECT_EQ(Stored(L"CheckFirmwareUpdatesEnabled"), L"mark");
}

TEST_F(CAgentOptionsTest, LoadsOddStoredValuesWithoutFailing) {
    Store(L"ServerName", L"Сервер & co");
    Store(L"AutoUpdate", L"true");
    Store(L"CheckFirmwareUpdatesTime", L"ab:cd");
    Store(L"CheckFirmwareUpdatesEnabled", L"1");
    CAgentOptions options;
    // Each value is judged by itself: "true" is not read as a set flag and "ab:cd" falls back to
    // 3:00, while the name and the flag stored as "1" are taken.
    EXPECT_EQ(options.Get(), (agent_options{false, L"Сервер & co", {3, 0}, true}));
}

// One line that is no setting costs only itself: the options around it are
// read, new ones are written, and the line stays in the file as it was.
TEST_F(CAgentOptionsTest, ALineThatIsNoSettingCostsOnlyItself) {
    Store(L"ServerName", L"kept.example");
    const std::filesystem::path hive = sandbox_.Path() / "registry" / "HKCU.reg";
    // Append mode puts the line behind the setting already stored, so the file still begins with
    // valid content.
    std::ofstream(hive, std::ios::app) << "garbage, not a setting\n";
    CAgentOptions options;
    EXPECT_EQ(options.GetServerName(), L"kept.example");
    EXPECT_TRUE(options.Set({true, L"new.example", {3, 0}, false}));
    EXPECT_EQ(CAgentOptions().Get(), (agent_options{true, L"new.example", {3, 0}, false}));
    std::ifstream in(hive);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The line feeds on both sides make sure that the line was kept whole and not joined to a
    // neighbour.
    EXPECT_NE(text.find("\ngarbage, not a setting\n"), std::string::npos) << text;
}

// What Set holds is what is stored: a failed write keeps the old value, so
// the same request, once the store is writable again, is written.
TEST_F(CAgentOptionsTest, AFailedWriteKeepsTheOldValueAndTheSameRequestIsWrittenLater) {
    Store(L"ServerName", L"old.example");
    // Must be built before the file is moved away, so that it holds old.example when the store
    // becomes unwritable.
    CAgentOptions options;
    const std::filesystem::path hive = sandbox_.Path() / "registry" / "HKCU.reg";
    // A directory under the file's name makes the write fail for every user, whereas permission
    // bits would not stop root.
    std::filesystem::rename(hive, hive.string() + ".saved");
    std::filesystem::create_directories(hive);  // no file can be written there
    const agent_options wanted{true, L"new.example", {4, 30}, true};
    EXPECT_FALSE(options.Set(wanted));
    EXPECT_EQ(options.Get(), (agent_options{false, L"old.example", {3, 0}, false}));

    // This works only while the directory is empty; remove throws if anything was left inside.
    std::filesystem::remove(hive);
    std::filesystem::rename(hive.string() + ".saved", hive);
    // Set writes only what differs from the held values. Had the failed call kept the new ones,
    // this call would find nothing to do and the store would stay old.
    EXPECT_TRUE(options.Set(wanted));
    EXPECT_EQ(options.Get(), wanted);
    EXPECT_EQ(Stored(L"ServerName"), L"new.example");
    EXPECT_EQ(CAgentOptions().Get(), wanted) << "what a restart reads";
}

class NextCheckTest : public ::testing::Test {
protected:
    // POSIX counts the offset in TZ as positive to the west, hence the minus sign for a zone ahead
    // of UTC.
    void SetUp() override {
        // A fixed zone three hours east of UTC without summer time.
        setenv("TZ", "MSK-3", 1);
        // Not every local time function rereads TZ by itself; tzset makes the change take effect
        // at once.
        tzset();
    }
    void TearDown() override {
        unsetenv("TZ");
        tzset();
    }
    // Seconds since 1970 of a local time of day on 2026-12-17.
    static std::int64_t LocalTime(int hour, int minute, int second) {
        std::tm day{};
        day.tm_year = 2026 - 1900;
        day.tm_mon = 11;
        day.tm_mday = 17;
        // timegm takes the date as midnight UTC, and the local clock is three hours ahead, so
        // three hours come off: 3:00:40 lies 40 seconds after that midnight, 2:59:59 one second
        // before it.
        return static_cast<std::int64_t>(timegm(&day)) + (hour - 3) * 3600 + minute * 60 + second;
    }
};

TEST_F(NextCheckTest, CountsToTheNextOccurrenceOfTheCheckTime) {
    struct Case {
        check_time check;
        int hour, minute, second;
        std::int64_t expected;
    };
    // The wait runs from the start of the current minute, so at 2:59:59 it is 60 seconds and not
    // 1. From 3:01 to 3:00 the next day there are 1439 minutes, or 86340 seconds. A check time of
    // 24:60 means 25 hours after midnight, which is 1:00 of the following day.
    const std::vector<Case> cases = {
        {{3, 0}, 3, 0, 40, 86400},  // due this minute: tomorrow
        {{3, 0}, 2, 59, 59, 60},    // the seconds are not counted
        {{3, 0}, 3, 1, 0, 86340},  {{23, 30}, 0, 10, 0, (23 * 60 + 20) * 60},
        {{0, 0}, 23, 59, 0, 60},   {{24, 60}, 0, 0, 0, 25 * 3600},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetNextCheckTime(c.check, LocalTime(c.hour, c.minute, c.second)), c.expected)
            << c.hour << ":" << c.minute << ":" << c.second;
    }
}

class SummerTimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without the zone file the C library would quietly use UTC and the cases would fail with
        // puzzling numbers. A failed assertion here keeps the test body from running.
        ASSERT_TRUE(std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin"))
            << "the time zone data (tzdata) is missing";
        // Summer time in 2026: from March 29 02:00 CET (01:00 UTC) to October
        // 25 03:00 CEST (01:00 UTC).
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
    }
    void TearDown() override {
        unsetenv("TZ");
        tzset();
    }
};

TEST_F(SummerTimeTest, NextCheckIsCountedOnTheLocalCalendar) {
    struct Case {
        const char* what;
        check_time check;
        std::int64_t now;
        std::int64_t next;
    };
    // Check times are local, now and next are UTC. In the first case 02:00:40 UTC is 03:00:40 CET,
    // and 03:00 CEST the next day is 01:00 UTC: 23 hours, or 82800 seconds. The first autumn case
    // takes 25 hours, or 90000 seconds. In the last one it is 02:10 CET, and the second 02:30 of
    // that night is passed over in favour of the next day's.
    const Case cases[] = {
        {"spring: due this minute, tomorrow is an hour shorter",
         {3, 0},
         UtcSeconds(2026, 3, 28, 2, 0, 40),
         UtcSeconds(2026, 3, 29, 1, 0)},
        {"spring: the night of the change",
         {3, 0},
         UtcSeconds(2026, 3, 29, 0, 0),
         UtcSeconds(2026, 3, 29, 1, 0)},
        {"spring: 02:30 is skipped and read as 02:30 CET",
         {2, 30},
         UtcSeconds(2026, 3, 29, 0, 0),
         UtcSeconds(2026, 3, 29, 1, 30)},
        {"autumn: tomorrow is an hour longer",
         {3, 0},
         UtcSeconds(2026, 10, 24, 1, 0),
         UtcSeconds(2026, 10, 25, 2, 0)},
        {"autumn: 02:30 shows twice, the first counts",
         {2, 30},
         UtcSeconds(2026, 10, 25, 0, 10),
         UtcSeconds(2026, 10, 25, 0, 30)},
        {"autumn: in the repeated hour, past the first 02:30",
         {2, 30},
         UtcSeconds(2026, 10, 25, 1, 10),
         UtcSeconds(2026, 10, 26, 1, 30)},
    };
    for (const Case& c : cases) {
        // Counted from the start of the current minute.
        EXPECT_EQ(GetNextCheckTime(c.check, c.now), c.next - (c.now - c.now % 60)) << c.what;
    }
}

}  // namespace
