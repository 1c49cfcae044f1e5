// The store survives its process being killed while it writes: a child
// process replaces one object over and over and is killed in the middle of
// a write; the file then opens whole and holds one complete version of it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>

#include "update/store/FirmwareLocalStore.h"
#include "update/store/tests/store_fixture.h"

using Zuv::Service::CFirmwareLocalStore;
using Zuv::Service::CLocalFirmwareDB;

namespace {

using Bytes = std::vector<unsigned char>;

constexpr std::uint32_t kObjectId = 7;

// Version n of the object: large enough that writing it takes a while.
Bytes Version(std::uint32_t n) {
    Bytes bytes(512 * 1024);
    std::mt19937 random(n);
    for (auto& b : bytes) b = static_cast<unsigned char>(random());
    return bytes;
}

// The child: announces each version on `announce`, then stores it, for ever.
[[noreturn]] void WriteVersionsForever(const std::wstring& path, int announce) {
    store_test::ManualTiming timing;
    CLocalFirmwareDB db(path, nullptr);
    CFirmwareLocalStore store(&db, 24, nullptr, timing);
    for (std::uint32_t n = 1;; ++n) {
        if (::write(announce, &n, sizeof n) != sizeof n) ::_exit(2);
        store.StoreBinaryObject(kObjectId, Version(n));
    }
}

std::string IntegrityOf(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    std::string result;
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) += values[0] ? values[0] : "NULL";
            return 0;
        },
        &result, nullptr);
    sqlite3_close(db);
    return result;
}

TEST(StoreCrash, AWriterKilledInTheMiddleOfAWriteLeavesTheOldOrTheNewObject) {
    store_test::TempFolder folder;
    const std::wstring path = folder.WidePath("zuv1.bin");
    int announce[2];
    ASSERT_EQ(::pipe(announce), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(announce[0]);
        WriteVersionsForever(path, announce[1]);
    }
    ::close(announce[1]);
    // Version 3 is being written once it is announced: 1 and 2 are stored.
    std::uint32_t announced = 0;
    while (announced < 3) {
        ASSERT_EQ(::read(announce[0], &announced, sizeof announced),
                  static_cast<ssize_t>(sizeof announced));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    // What the child announced but the test did not read yet tells the last version started.
    for (std::uint32_t n; ::read(announce[0], &n, sizeof n) == sizeof n;) announced = n;
    ::close(announce[0]);

    EXPECT_EQ(IntegrityOf(folder.Path() / "zuv1.bin"), "ok");
    store_test::ManualTiming timing;
    CLocalFirmwareDB db(path, nullptr);
    CFirmwareLocalStore store(&db, 24, nullptr, timing);
    Bytes bytes;
    ASSERT_TRUE(store.GetBinaryObject(kObjectId, bytes));
    // The version whose write was cut off, or the one before it: never a mix.
    EXPECT_TRUE(bytes == Version(announced) || bytes == Version(announced - 1))
        << "last version started: " << announced;
}

}  // namespace
