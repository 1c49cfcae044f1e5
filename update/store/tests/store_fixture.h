// What the store's tests share: a fresh temporary folder per test, a clock the
// test moves in whole hours, a log client that keeps what it is given, and
// damage done to a store file.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Logger.h"
#include "platform/testing/TestSandbox.h"
#include "update/store/StoreTiming.h"

namespace store_test {

// The store takes its paths as wide text.
class TempFolder : public platform::testing::TestSandbox {
public:
    TempFolder() : TestSandbox("kelm-store") {}
    std::wstring WidePath(const std::string& name) const;
};

class ManualTiming final : public Zuv::Service::StoreTiming {
public:
    static constexpr Zuv::Service::HourNumber kStartHour = 490'000;  // some day in 2025

    std::chrono::system_clock::time_point Now() const override;
    std::chrono::milliseconds CleanerPeriod() const override {
        return std::chrono::milliseconds(period_.load());
    }

    void SetHour(Zuv::Service::HourNumber hour) { hour_ = hour; }
    void AdvanceHours(std::int64_t hours) { hour_ += hours; }
    Zuv::Service::HourNumber Hour() const { return hour_; }
    void SetPeriod(std::chrono::milliseconds period) { period_ = period.count(); }

private:
    std::atomic<Zuv::Service::HourNumber> hour_{kStartHour};
    std::atomic<std::int64_t> period_{std::chrono::milliseconds(std::chrono::hours(1)).count()};
};

struct LogRecord {
    bool warning;
    unsigned level;
    std::string text;
};

class RecordingLog final : public ZR480::Greyfin::ILogClient {
public:
    bool IsLevelEnabled(unsigned level) override { return level < 100; }
    int WriteRecordV(bool isWarning, unsigned level, const unsigned char* data, int size,
                     const char* format, va_list args) override;

    std::vector<LogRecord> Records() const;
    bool HasWarningContaining(const std::string& part) const;
    void Forget();

private:
    mutable std::mutex lock_;
    std::vector<LogRecord> records_;
};

// Spoils the first page of `table` in the store file: its header no longer
// makes sense, as after a torn write. The file's write-ahead log is
// checkpointed into it first, so that the damage is what SQLite reads next,
// also through a connection that is open.
void DamageTable(const std::filesystem::path& file, const std::string& table);

// The files a damaged store file was set aside as, in name order.
std::vector<std::filesystem::path> SetAside(const std::filesystem::path& file);

// Polls until condition holds or about ten seconds pass; answers the condition.
template <typename Condition>
bool Eventually(Condition condition);

}  // namespace store_test

#include <thread>

template <typename Condition>
bool store_test::Eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
