// The cleaner thread against a real store: when its passes run and how it stops.
#include "update/store/LocalStoreCleanerThread.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "update/store/FirmwareLocalStore.h"
#include "update/store/tests/store_fixture.h"

using store_test::Eventually;
using Zuv::Service::CFirmwareLocalStore;
using Zuv::Service::CLocalFirmwareDB;
using Zuv::Service::CLocalStoreCleanerThread;

namespace {

class CleanerThreadTest : public ::testing::Test {
protected:
    // Every pass also purges the data folder's logs: keep that inside the test's folder.
    CleanerThreadTest()
        : db_(folder_.WidePath("zuv1.bin"), &log_), store_(&db_, 24, &log_, timing_) {
        setenv("KELM_DATA_DIR", DataFolder().c_str(), 1);
    }
    ~CleanerThreadTest() override { unsetenv("KELM_DATA_DIR"); }

    std::filesystem::path DataFolder() const { return folder_.Path() / "data"; }

    // An object that the next pass with expiry 24 will remove.
    void StoreExpiredObject(std::uint32_t id) {
        ASSERT_TRUE(store_.StoreBinaryObject(id, {1, 2, 3}));
        timing_.AdvanceHours(24);
    }
    bool Holds(std::uint32_t id) {
        std::lock_guard guard(store_.Lock());
        return db_.FindBinaryObject(id) > 0;
    }

    store_test::TempFolder folder_;
    store_test::RecordingLog log_;
    store_test::ManualTiming timing_;
    CLocalFirmwareDB db_;
    CFirmwareLocalStore store_;
};

TEST_F(CleanerThreadTest, PassRunsAtOnceAndAgainOnlyAfterARestart) {
    CLocalStoreCleanerThread cleaner(24, &store_, &log_, timing_);
    StoreExpiredObject(1);
    cleaner.Start();
    EXPECT_TRUE(Eventually([&] { return !Holds(1); }));

    // The first pass is over once the store's lock is free again; the period is an hour.
    StoreExpiredObject(2);
    cleaner.Start();  // a worker is held: no second worker, no extra pass
    cleaner.Stop();
    EXPECT_TRUE(Holds(2));

    cleaner.Start();
    EXPECT_TRUE(Eventually([&] { return !Holds(2); }));
    cleaner.Stop();
    cleaner.Stop();  // nothing held: harmless
}

TEST_F(CleanerThreadTest, PassesRepeatEveryPeriod) {
    timing_.SetPeriod(std::chrono::milliseconds(5));
    CLocalStoreCleanerThread cleaner(24, &store_, &log_, timing_);
    cleaner.Start();
    for (std::uint32_t id = 1; id <= 3; ++id) {
        StoreExpiredObject(id);
        EXPECT_TRUE(Eventually([&] { return !Holds(id); })) << "object " << id;
    }
}

TEST_F(CleanerThreadTest, EachPassTakesTheExpiryAsItIsThen) {
    CLocalStoreCleanerThread cleaner(24, &store_, &log_, timing_);
    cleaner.SetExpiry(48);
    StoreExpiredObject(1);  // 24 hours old: fresh under 48
    cleaner.Start();
    cleaner.Stop();
    EXPECT_TRUE(Holds(1));

    cleaner.SetExpiry(24);
    cleaner.Start();
    EXPECT_TRUE(Eventually([&] { return !Holds(1); }));
}

TEST_F(CleanerThreadTest, EachPassKeepsTheLogFolderSmall) {
    const std::filesystem::path logs = DataFolder() / "logs";
    std::filesystem::create_directories(logs);
    // A sparse file above the 10 MiB limit.
    std::ofstream(logs / "big.log").close();
    std::filesystem::resize_file(logs / "big.log", 11u << 20);

    CLocalStoreCleanerThread cleaner(24, &store_, &log_, timing_);
    cleaner.Start();
    EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(logs / "big.log"); }));
    cleaner.Stop();
}

TEST_F(CleanerThreadTest, DestructionEndsAWaitingWorker) {
    {
        CLocalStoreCleanerThread cleaner(24, &store_, &log_, timing_);
        cleaner.Start();
        EXPECT_TRUE(Eventually([&] {
            for (const auto& record : log_.Records()) {
                if (record.text == "Zuv::Service::CLocalStoreCleanerThread::_worker() - started")
                    return true;
            }
            return false;
        }));
    }
    // The worker waits for an hour; getting here means the destructor ended it.
    SUCCEED();
}

}  // namespace
