// The firmware store on a real database file, with the test moving the clock.
#include "update/store/FirmwareLocalStore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <limits>

#include "foundation/HexUtils.h"
#include "update/store/tests/store_fixture.h"

using store_test::ManualTiming;
using Zuv::Service::CFirmwareLocalStore;
using Zuv::Service::CLocalFirmwareDB;
using Zuv::Service::HourNumber;

namespace {

using Bytes = std::vector<unsigned char>;

// B and T copy byte for byte in opposite directions, so that text can be compared with the row
// fields, which hold bytes; a NUL inside the text survives the copy.
Bytes B(const std::string& text) { return {text.begin(), text.end()}; }
std::string T(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Runs one statement on the file through a connection of the test's own.
int RawExec(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    // The result of the statement is what callers check against SQLITE_OK. An open that failed
    // surfaces here too, since sqlite3_exec refuses a handle that is not open.
    const int result = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return result;
}

class FirmwareLocalStoreTest : public ::testing::Test {
protected:
    FirmwareLocalStoreTest()
        : db_(folder_.WidePath("zuv1.bin"), &log_), store_(&db_, 24, &log_, timing_) {}

    std::filesystem::path File() const { return folder_.Path() / "zuv1.bin"; }
    // Gives -1 when no row has the key. That keeps a missing row apart from one whose hour is not
    // a number, which ParseHourNumber reads as 0.
    HourNumber StoredInfoHour(const std::string& key) {
        CLocalFirmwareDB::info_row row;
        return db_.SelectInfo(key, row) ? Zuv::Service::ParseHourNumber(T(row.field_4)) : -1;
    }
    HourNumber StoredObjectHour(std::int64_t id) {
        CLocalFirmwareDB::binary_object_row row;
        return db_.SelectBinaryObject(id, row) ? Zuv::Service::ParseHourNumber(T(row.field_3)) : -1;
    }
    // Counts by walking the table. The visitor leaves its stop flag alone, so the walk is not cut
    // short; the rows are read straight from the database, without the store's age rules.
    std::size_t ObjectCount() {
        std::size_t count = 0;
        db_.SelectBinaryObjectsAndProcessData([&](auto&, bool&) { ++count; });
        return count;
    }
    std::size_t InfoCount() {
        std::size_t count = 0;
        db_.SelectInfoAndProcessData([&](auto&, bool&) { ++count; });
        return count;
    }

    // The order of these members matters. db_ is built from folder_ and log_, and store_ from db_,
    // log_ and timing_, so they must be declared in this order. Destruction runs backwards: the
    // database is closed before its folder goes.
    store_test::TempFolder folder_;
    store_test::RecordingLog log_;
    ManualTiming timing_;
    CLocalFirmwareDB db_;
    CFirmwareLocalStore store_;
};

TEST_F(FirmwareLocalStoreTest, InfoIsStoredWithItsHourAsDecimalText) {
    std::string reply;
    EXPECT_FALSE(store_.HasInfo(L"1234"));
    EXPECT_FALSE(store_.GetInfo(L"1234", reply));

    ASSERT_TRUE(store_.StoreInfo(L"1234", "<reply version=\"2\"/>"));
    EXPECT_TRUE(store_.HasInfo(L"1234"));
    EXPECT_TRUE(store_.GetInfo(L"1234", reply));
    EXPECT_EQ(reply, "<reply version=\"2\"/>");

    CLocalFirmwareDB::info_row row;
    // SelectInfo answers with the row's id, which SQLite counts from 1 here, and with 0 when there
    // is no such row. Hence "greater than 0" means found.
    ASSERT_GT(db_.SelectInfo("1234", row), 0);
    // The UIN is held twice, as the key and again in field_2. GetInfo and Clear compare the two,
    // as the tests with an edited field_2 below show.
    EXPECT_EQ(T(row.field_2), "1234");
    EXPECT_EQ(T(row.field_4), std::to_string(ManualTiming::kStartHour));
}

// One step of the clock between storing and reading, with the outcome expected under the fixture's
// expiry of 24 hours. A negative step sets the clock back.
struct AgeCase {
    std::int64_t hoursLater;
    bool fresh;
};

// Without it the case is printed as raw bytes, padding included, and the
// listed test names change from one run to the next.
void PrintTo(const AgeCase& c, std::ostream* out) {
    *out << c.hoursLater << " hours later: " << (c.fresh ? "fresh" : "expired");
}

class AgeTest : public FirmwareLocalStoreTest, public ::testing::WithParamInterface<AgeCase> {};

// The reads must come before HasInfo and FindBinaryObject: it is the read that deletes an expired
// entry, and the later look-ups check that it did.
TEST_P(AgeTest, EntriesAreFreshForTheExpiryAndDroppedWhenReadAfterwards) {
    ASSERT_TRUE(store_.StoreInfo(L"UIN", "reply"));
    ASSERT_TRUE(store_.StoreBinaryObject(7, {1, 2, 3}));
    timing_.AdvanceHours(GetParam().hoursLater);

    std::string reply;
    Bytes object;
    EXPECT_EQ(store_.GetInfo(L"UIN", reply), GetParam().fresh);
    EXPECT_EQ(store_.GetBinaryObject(7, object), GetParam().fresh);
    // An expired entry is deleted on the read that found it expired.
    EXPECT_EQ(store_.HasInfo(L"UIN"), GetParam().fresh);
    // Asks the database rather than the store, so that a row still lying in the table could not be
    // mistaken for a deleted one.
    EXPECT_EQ(db_.FindBinaryObject(7) > 0, GetParam().fresh);
    if (!GetParam().fresh) {
        EXPECT_TRUE(log_.HasWarningContaining("GetInfo() - firmware expired"));
        EXPECT_TRUE(log_.HasWarningContaining("GetBinaryObject() - firmware expired"));
    }
}

// The limit itself counts as expired: an age of 23 hours is under 24 and fresh, an age of 24 is
// not. The case of 0 covers reading within the hour of storing.
INSTANTIATE_TEST_SUITE_P(Hours, AgeTest,
                         ::testing::Values(AgeCase{0, true}, AgeCase{23, true}, AgeCase{24, false},
                                           AgeCase{1000, false},
                                           // the clock was set back: stamped in the future
                                           AgeCase{-1, false}));

TEST_F(FirmwareLocalStoreTest, ReadingAnObjectRestartsItsAgeButReadingInfoDoesNot) {
    ASSERT_TRUE(store_.StoreInfo(L"UIN", "reply"));
    ASSERT_TRUE(store_.StoreBinaryObject(7, {7}));
    std::string reply;
    Bytes object;
    // Three steps of 23 hours make 69, far beyond the expiry. The object survives because each
    // successful read stamps it with the current hour, so the next read finds it 23 hours old
    // again. The info keeps its first stamp and is 69 hours old after the loop.
    for (int day = 1; day <= 3; ++day) {
        timing_.AdvanceHours(23);
        EXPECT_TRUE(store_.GetBinaryObject(7, object)) << "day " << day;
        EXPECT_EQ(StoredObjectHour(7), timing_.Hour());
    }
    EXPECT_FALSE(store_.GetInfo(L"UIN", reply));
}

TEST_F(FirmwareLocalStoreTest, StoringAgainReplacesInfoRowButUpdatesObjectRowInPlace) {
    ASSERT_TRUE(store_.StoreInfo(L"UIN", "old"));
    ASSERT_TRUE(store_.StoreBinaryObject(7, {1}));
    CLocalFirmwareDB::info_row info;
    // Both ids are noted before the second store. The tables use AUTOINCREMENT, which does not
    // hand out the id of a deleted row again, so a changed id proves that the row was replaced and
    // an equal one that it was updated.
    const std::int64_t infoRowId = db_.SelectInfo("UIN", info);
    const std::int64_t objectRowId = db_.FindBinaryObject(7);

    timing_.AdvanceHours(5);
    ASSERT_TRUE(store_.StoreInfo(L"UIN", "new"));
    ASSERT_TRUE(store_.StoreBinaryObject(7, {2, 2}));

    EXPECT_NE(db_.SelectInfo("UIN", info), infoRowId);
    EXPECT_EQ(InfoCount(), 1u);
    // Either way of storing again must also renew the stamp, or the new content would expire with
    // the age of the old.
    EXPECT_EQ(StoredInfoHour("UIN"), timing_.Hour());
    EXPECT_EQ(db_.FindBinaryObject(7), objectRowId);
    EXPECT_EQ(StoredObjectHour(7), timing_.Hour());

    std::string reply;
    Bytes object;
    EXPECT_TRUE(store_.GetInfo(L"UIN", reply));
    EXPECT_EQ(reply, "new");
    EXPECT_TRUE(store_.GetBinaryObject(7, object));
    EXPECT_EQ(object, (Bytes{2, 2}));
}

TEST_F(FirmwareLocalStoreTest, FailedReplacementKeepsTheOldInfo) {
    ASSERT_TRUE(store_.StoreInfo(L"UIN", "prepared offline"));
    // The trigger becomes part of the file's schema, so it binds the store's connection as well as
    // the one that made it. With it in place, inserting the new row fails after the old one was
    // stored.
    ASSERT_EQ(RawExec(File(),
                      "CREATE TRIGGER refuse BEFORE INSERT ON table_1 BEGIN SELECT RAISE(ABORT, "
                      "'full'); END"),
              SQLITE_OK);

    // Replacing gives the info a new row, so the removal of the old row has to be undone when the
    // insert fails. Otherwise a failed refresh would cost the reply that was already there.
    EXPECT_FALSE(store_.StoreInfo(L"UIN", "newer"));
    std::string reply;
    EXPECT_TRUE(store_.GetInfo(L"UIN", reply));
    EXPECT_EQ(reply, "prepared offline");
}

TEST_F(FirmwareLocalStoreTest, LargeObjectsComeBackByteForByte) {
    Bytes object(300 * 1024);
    // The product alone repeats after 256 bytes; adding i >> 8 shifts the pattern from one such
    // block to the next. Byte 0 is 0, for example, while byte 256 is 1, so neighbouring blocks
    // that were swapped or lost would show.
    for (std::size_t i = 0; i < object.size(); ++i)
        object[i] = static_cast<unsigned char>(i * 131 + (i >> 8));
    // The id has its top bit set. Taken as a signed 32-bit number it would become -16, whereas the
    // row must lie under 4294967280.
    ASSERT_TRUE(store_.StoreBinaryObject(0xFFFFFFF0u, object));
    Bytes back;
    ASSERT_TRUE(store_.GetBinaryObject(0xFFFFFFF0u, back));
    EXPECT_EQ(back, object);
    EXPECT_GT(db_.FindBinaryObject(0xFFFFFFF0LL), 0);  // widened without sign
}

TEST_F(FirmwareLocalStoreTest, UinsThatCannotBeKeysAreRefused) {
    // This key is the bait: cut down to one byte per character, the first refused UIN below would
    // become "AA", and so would the second if it ended at its NUL. Either would then overwrite or
    // return this reply.
    ASSERT_TRUE(store_.StoreInfo(L"AA", "for AA"));
    // U+00E9 is 0xE9 and fits one byte, so the limit for a key is one byte per character and not
    // ASCII.
    ASSERT_TRUE(store_.StoreInfo(L"caf\u00e9", "latin-1 fits"));
    std::string reply;

    // U+0141 would narrow to 'A', and a NUL would cut the key short.
    for (const std::wstring& uin :
         {std::wstring(L"A\u0141"), std::wstring(L"AA\0B", 4), std::wstring(L"\U0001F600")}) {
        // Looking up must refuse as storing does. If just StoreInfo checked the UIN, HasInfo and
        // GetInfo could still answer with another device's row.
        EXPECT_FALSE(store_.StoreInfo(uin, "intruder"));
        EXPECT_FALSE(store_.HasInfo(uin));
        EXPECT_FALSE(store_.GetInfo(uin, reply));
    }
    EXPECT_TRUE(log_.HasWarningContaining("StoreInfo() - UIN A\u0141 does not fit a key"));
    EXPECT_TRUE(store_.GetInfo(L"AA", reply));
    EXPECT_EQ(reply, "for AA");
    EXPECT_TRUE(store_.GetInfo(L"caf\u00e9", reply));
    EXPECT_EQ(reply, "latin-1 fits");
    EXPECT_EQ(InfoCount(), 2u);
}

TEST_F(FirmwareLocalStoreTest, RowWhoseUinDiffersFromItsKeyEmptiesTheStoreWhenRead) {
    ASSERT_TRUE(store_.StoreInfo(L"UIN-1", "reply"));
    ASSERT_TRUE(store_.StoreBinaryObject(7, {7}));
    // The column holds hex text, so the foreign UIN has to be written as hex: "UIN-2" becomes
    // 5549442D32. Plain text would test unreadable hex instead of a readable UIN that differs.
    ASSERT_EQ(RawExec(File(), "UPDATE table_1 SET field_2 = '" +
                                  ZR480::Utilities::BytesToHex(B("UIN-2"), false) +
                                  "' WHERE field_1 = 'UIN-1'"),
              SQLITE_OK);
    std::string reply;
    // One mismatch costs the whole store and not just the row: the object, which has nothing wrong
    // with it, goes too.
    EXPECT_FALSE(store_.GetInfo(L"UIN-1", reply));
    EXPECT_EQ(InfoCount(), 0u);
    EXPECT_EQ(ObjectCount(), 0u);
    // The emptied store works as before.
    EXPECT_TRUE(store_.StoreInfo(L"UIN-1", "again"));
    EXPECT_TRUE(store_.GetInfo(L"UIN-1", reply));
}

TEST_F(FirmwareLocalStoreTest, ClearRemovesExactlyTheExpiredEntries) {
    ASSERT_TRUE(store_.StoreInfo(L"old", "r"));
    ASSERT_TRUE(store_.StoreBinaryObject(1, {1}));
    ASSERT_TRUE(store_.StoreBinaryObject(2, {2}));
    timing_.AdvanceHours(10);
    ASSERT_TRUE(store_.StoreInfo(L"young", "r"));
    ASSERT_TRUE(store_.StoreBinaryObject(3, {3}));
    timing_.AdvanceHours(14);  // "old" entries are 24 hours old now, "young" ones 14

    EXPECT_TRUE(store_.Clear(24));
    EXPECT_FALSE(store_.HasInfo(L"old"));
    EXPECT_TRUE(store_.HasInfo(L"young"));
    EXPECT_EQ(db_.FindBinaryObject(1), 0);
    EXPECT_EQ(db_.FindBinaryObject(2), 0);
    EXPECT_GT(db_.FindBinaryObject(3), 0);
    // The message must end this way, so the key "old" has to stand in it as the UIN of the entry
    // that expired.
    EXPECT_TRUE(std::ranges::any_of(log_.Records(), [](const store_test::LogRecord& r) {
        return r.text.ends_with("firmware for old expired and will be deleted");
    }));

    // The given expiry rules, not the store's own.
    EXPECT_TRUE(store_.Clear(0));
    // With an expiry of 0 no age is small enough, not even that of an entry stored within the
    // current hour, so the entries aged 14 hours go as well.
    EXPECT_EQ(InfoCount(), 0u);
    EXPECT_EQ(ObjectCount(), 0u);
}

TEST_F(FirmwareLocalStoreTest, ClearRemovesEntriesStampedInTheFuture) {
    ASSERT_TRUE(store_.StoreInfo(L"UIN", "r"));
    ASSERT_TRUE(store_.StoreBinaryObject(1, {1}));
    // The entries are now -3 hours old. A plain test for "age below 24" would keep them, so a
    // stamp later than the clock has to count as expired by itself.
    timing_.AdvanceHours(-3);
    EXPECT_TRUE(store_.Clear(24));
    EXPECT_EQ(InfoCount(), 0u);
    EXPECT_EQ(ObjectCount(), 0u);
}

TEST_F(FirmwareLocalStoreTest, ClearEmptiesTheStoreOnARowWhoseUinDiffersFromItsKey) {
    ASSERT_TRUE(store_.StoreInfo(L"A", "r"));
    ASSERT_TRUE(store_.StoreInfo(L"B", "r"));
    ASSERT_TRUE(store_.StoreBinaryObject(1, {1}));
    // 5A is the hex of "Z", while the key is "A". Nothing here has expired; the mismatch alone
    // makes the pass empty both tables, and since that succeeds Clear returns true.
    ASSERT_EQ(RawExec(File(), "UPDATE table_1 SET field_2 = '5A' WHERE field_1 = 'A'"), SQLITE_OK);
    EXPECT_TRUE(store_.Clear(24));
    EXPECT_EQ(InfoCount(), 0u);
    EXPECT_EQ(ObjectCount(), 0u);
}

TEST(FirmwareLocalStoreFailureTest, ClearReportsFailureOnADatabaseThatCannotBeOpened) {
    store_test::TempFolder folder;
    store_test::RecordingLog log;
    // SQLite creates a missing file but not a missing folder, so the open fails. The constructor
    // does not throw; the failure shows in the results of the calls that follow.
    CLocalFirmwareDB db(folder.WidePath("missing-folder/zuv1.bin"), &log);
    CFirmwareLocalStore store(&db, 24, &log);
    EXPECT_FALSE(store.Clear(24));
    EXPECT_FALSE(store.StoreInfo(L"UIN", "r"));
    EXPECT_FALSE(store.StoreBinaryObject(1, {1}));
    Bytes object;
    EXPECT_FALSE(store.GetBinaryObject(1, object));
}

// A store file found by fuzzing: the right tables, with table_1 damaged so
// that deleting its rows fails while the walk over them goes on. The
// cleaner's first pass over it used to spin for ever holding the store's lock.
TEST(FirmwareLocalStoreFailureTest, CleanerPassOverAFileThatOnceHungItEndsAndTheStoreWorksAgain) {
    store_test::TempFolder folder;
    const std::filesystem::path file = folder.Path() / "zuv1.bin";
    std::filesystem::copy_file(
        std::filesystem::path(KELM_STORE_FILE_CORPUS) / "damaged_table_1_loops_cleaner", file);
    // Taken before the database is opened, because afterwards a fresh file may stand under the
    // same name.
    const std::uintmax_t damagedSize = std::filesystem::file_size(file);
    store_test::RecordingLog log;
    ManualTiming timing;
    CLocalFirmwareDB db(folder.WidePath("zuv1.bin"), &log);
    CFirmwareLocalStore store(&db, 24, &log, timing);

    // The result is left unchecked: what counts is that the call returns and that the damaged file
    // has been set aside by then.
    store.Clear(24);
    const auto aside = store_test::SetAside(file);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(std::filesystem::file_size(aside.front()), damagedSize);
    EXPECT_TRUE(log.HasWarningContaining("_set_aside() - damaged db file "));

    std::string reply;
    ASSERT_TRUE(store.StoreInfo(L"NVX-001-00000042", "<reply/>"));
    EXPECT_TRUE(store.GetInfo(L"NVX-001-00000042", reply));
    EXPECT_EQ(reply, "<reply/>");
    EXPECT_TRUE(store.Clear(24));
}

// A store whose rows cannot be found again once written (here the id
// columns were renamed behind its back) must not report them stored: the
// offline preparation would count on objects that no update ever gets.
TEST_F(FirmwareLocalStoreTest, WhatCannotBeFoundAgainIsNotReportedStored) {
    // The fixture has already opened the file, so the check of the tables at opening has passed
    // and does not notice the change. SQLite fills the primary key itself whatever its name, so an
    // insert can still succeed where a look-up by the name id cannot.
    ASSERT_EQ(RawExec(File(),
                      "ALTER TABLE table_1 RENAME COLUMN id TO di; "
                      "ALTER TABLE table_2 RENAME COLUMN id TO di"),
              SQLITE_OK);
    EXPECT_FALSE(store_.StoreInfo(L"NVX-001-00000042", "<reply/>"));
    EXPECT_FALSE(store_.StoreBinaryObject(11, {1, 2, 3}));
    EXPECT_TRUE(log_.HasWarningContaining("StoreInfo() - what was written cannot be read back"));
    EXPECT_TRUE(
        log_.HasWarningContaining("StoreBinaryObject() - what was written cannot be read back"));
}

// The cleaner's pass over a store that a torn write left damaged ends, the
// file is set aside, and the store works again from nothing.
TEST_F(FirmwareLocalStoreTest, ClearOnADamagedStoreEndsAndTheStoreWorksAfterwards) {
    for (const wchar_t* uin : {L"UIN-1", L"UIN-2", L"UIN-3"})
        ASSERT_TRUE(store_.StoreInfo(uin, "r"));
    ASSERT_TRUE(store_.StoreBinaryObject(1, {1}));
    // At 30 hours the entries are past the expiry of 24, so the pass has rows to delete as well as
    // to read.
    timing_.AdvanceHours(30);
    store_test::DamageTable(File(), "table_1");

    // The pass reports failure although the store is usable again right after it: it did not get
    // through the rows it was asked to check.
    EXPECT_FALSE(store_.Clear(24));
    EXPECT_EQ(store_test::SetAside(File()).size(), 1u);
    std::string reply;
    EXPECT_FALSE(store_.GetInfo(L"UIN-2", reply));
    EXPECT_TRUE(store_.StoreInfo(L"UIN-2", "again"));
    EXPECT_TRUE(store_.GetInfo(L"UIN-2", reply));
    EXPECT_EQ(reply, "again");
    EXPECT_TRUE(store_.Clear(24));
}

TEST_F(FirmwareLocalStoreTest, ClearWhoseDeleteFailsEndsAtTheFailure) {
    for (const wchar_t* uin : {L"UIN-1", L"UIN-2", L"UIN-3"})
        ASSERT_TRUE(store_.StoreInfo(uin, "r"));
    ASSERT_EQ(RawExec(File(),
                      "CREATE TRIGGER refuse BEFORE DELETE ON table_1 "
                      "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
              SQLITE_OK);
    timing_.AdvanceHours(30);
    EXPECT_FALSE(store_.Clear(24));
    std::size_t deletes = 0;
    // Adds 1 for each record that holds the text. A pass that went on past the refused delete
    // would log it more than once, as three expired rows are waiting.
    for (const store_test::LogRecord& record : log_.Records())
        deletes += record.text.find("DeleteInfo() - ex: ") != std::string::npos;
    EXPECT_EQ(deletes, 1u) << "one failed delete ends the pass";
    EXPECT_EQ(InfoCount(), 3u);
}

TEST_F(FirmwareLocalStoreTest, ExpiryCanBeRaised) {
    ASSERT_TRUE(store_.StoreInfo(L"UIN", "r"));
    // 47 hours is past the 24 given to the constructor but under the new 48. A row holds the hour
    // it was stored and no expiry, so a raised limit also covers entries stored earlier.
    timing_.AdvanceHours(47);
    store_.SetExpiry(48);
    std::string reply;
    EXPECT_TRUE(store_.GetInfo(L"UIN", reply));
}

TEST_F(FirmwareLocalStoreTest, CallersMayHoldTheLockAroundStoreCalls) {
    ASSERT_TRUE(store_.StoreBinaryObject(7, {7}));
    // GetBinaryObject is called below with the lock already held by this thread, so the lock must
    // be one that its owner may take again. This lets a caller join a look-up in the database and
    // a store call into one step.
    std::lock_guard guard(store_.Lock());
    ASSERT_GT(store_.Database()->FindBinaryObject(7), 0);
    Bytes object;
    EXPECT_TRUE(store_.GetBinaryObject(7, object));
}

// A stored text and the hour it is read as. Text without a leading number gives 0, an hour in
// 1970, which is long expired for any present clock and a usual expiry.
struct HourCase {
    std::string text;
    HourNumber value;
};

TEST(HourNumberTest, TextIsReadFromItsStartAndAnythingElseIsZero) {
    // "12abc" keeps its leading 12, but a leading blank already makes the text unreadable. The
    // last number is too large for 64 bits and gives 0 instead of the largest value.
    for (const HourCase& c :
         {HourCase{"490000", 490000}, HourCase{"12abc", 12}, HourCase{"-5", -5}, HourCase{"", 0},
          HourCase{"abc", 0}, HourCase{" 7", 0}, HourCase{"99999999999999999999", 0}}) {
        EXPECT_EQ(Zuv::Service::ParseHourNumber(c.text), c.value) << '"' << c.text << '"';
    }
    EXPECT_EQ(Zuv::Service::HourNumberText(490000), "490000");
    EXPECT_EQ(Zuv::Service::HourNumberText(-3), "-3");
}

TEST(HourNumberTest, AnyStoredNumberIsJudgedWithoutOverflow) {
    // A stored hour comes from the file: an edited or damaged row may hold
    // any 64-bit number.
    constexpr HourNumber kNow = 490'000;
    struct FreshCase {
        HourNumber stored;
        std::int64_t expiry;
        bool fresh;
    };
    // With expiry 24 the fresh hours run from 489977 to 490000: 489976 is exactly 24 hours old,
    // and 490001 lies ahead of the clock. For the smallest 64-bit number the difference from now
    // does not fit the type, so a plain subtraction would overflow.
    for (const FreshCase& c :
         {FreshCase{kNow, 24, true}, FreshCase{kNow - 23, 24, true},
          FreshCase{kNow - 24, 24, false}, FreshCase{kNow + 1, 24, false},
          FreshCase{kNow, 0, false}, FreshCase{std::numeric_limits<HourNumber>::min(), 24, false},
          FreshCase{std::numeric_limits<HourNumber>::max(), 24, false},
          FreshCase{std::numeric_limits<HourNumber>::min(), 48, false}}) {
        EXPECT_EQ(Zuv::Service::IsFresh(c.stored, kNow, c.expiry), c.fresh)
            << c.stored << " with expiry " << c.expiry;
    }
}

TEST(HourNumberTest, CountsWholeHoursSince1970) {
    using namespace std::chrono;
    EXPECT_EQ(Zuv::Service::HourNumberOf(system_clock::time_point{}), 0);
    // The part of an hour is cut off and not rounded: just under one hour is still hour 0.
    EXPECT_EQ(Zuv::Service::HourNumberOf(system_clock::time_point(hours(1) - nanoseconds(100))), 0);
    // 2025-01-01 00:00 UTC
    EXPECT_EQ(Zuv::Service::HourNumberOf(sys_days(year(2025) / January / 1)), 482'136);
    // 2025-01-01 is day 20089 since 1970, and 20089 times 24 is 482136. The number stays the same
    // until the hour is full.
    EXPECT_EQ(Zuv::Service::HourNumberOf(sys_days(year(2025) / January / 1) + minutes(59)),
              482'136);
}

}  // namespace
