// Shared pieces of the server task tests: a private sandbox whose data folder
// the tasks use, short request timings, the fake update server on loopback, a
// real store file with its cleaner, the recording notice sink, and firmware
// objects made at test time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/notices/testing/RecordingNoticeSink.h"
#include "foundation/Logger.h"
#include "platform/testing/TestSandbox.h"
#include "tools/update-server/FakeUpdateServer.h"
#include "update/server_client/HttpTimings.h"
#include "update/store/FirmwareLocalStore.h"
#include "update/store/LocalFirmwareDB.h"
#include "update/store/LocalStoreCleanerThread.h"

namespace server_task_testing {

inline const std::string kUin = "NVX-001-00000042";
inline const std::wstring kWideUin = L"NVX-001-00000042";

// A log client that keeps the text of every record.
class LogLines final : public ZR480::Greyfin::ILogClient {
public:
    bool IsLevelEnabled(unsigned) override { return true; }
    int WriteRecordV(bool isWarning, unsigned level, const unsigned char* data, int size,
                     const char* format, va_list args) override KELM_PRINTF(6, 0);
    size_t Count(const std::string& text) const;
    std::vector<std::string> Lines() const;
    // Waits until `text` was logged `count` times; false when the time passes first.
    bool WaitForCount(const std::string& text, size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

private:
    size_t CountLocked(const std::string& text) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// A service sink that records like the recording sink and lets a test look
// at the world while a notice is being delivered (on the task's thread).
class WatchingSink final : public Zuv::Service::IServiceTaskNotice {
public:
    explicit WatchingSink(std::function<void(const Zuv::Service::task_notice&)> watch)
        : watch_(std::move(watch)) {}
    void OnServiceTaskNotice(const Zuv::Service::task_notice* notice) override {
        if (notice) watch_(*notice);
        recorded.OnServiceTaskNotice(notice);
    }
    bool Notify(const std::string& text, bool async) override {
        return recorded.Notify(text, async);
    }

    Zuv::Service::testing::RecordingNoticeSink recorded;

private:
    std::function<void(const Zuv::Service::task_notice&)> watch_;
};

// A firmware object with `size` bytes of data made from `seed`.
Nvx::Hw::binary_object MakeObject(uint32_t type, const std::string& name, uint32_t version,
                                  size_t size, uint8_t seed);
kelm::tools::OfferedObject Offered(uint32_t elemid, uint32_t type, const std::string& name,
                                   size_t size = 64);

// ASCII text as the wide text the tasks take.
inline std::wstring Wide(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

class ServerTaskTest : public ::testing::Test {
protected:
    ServerTaskTest();
    ~ServerTaskTest() override;
    void SetUp() override;

    std::wstring Address() const { return Wide(server_.Address()); }
    // The requests the server saw for one page, in order.
    std::vector<kelm::tools::RecordedRequest> RequestsTo(const std::string& page) const;
    // An address that refuses connections: bound, never listening, for as
    // long as the test runs, so that no other server can take it.
    std::wstring DeadAddress();

    platform::testing::TestSandbox sandbox_;
    Zuv::Service::HttpTimings savedTimings_;
    kelm::tools::FakeUpdateServer server_;
    Zuv::Service::testing::RecordingNoticeSink sink_;
    LogLines cleanerLog_;
    std::unique_ptr<Zuv::Service::CLocalFirmwareDB> database_;
    std::unique_ptr<Zuv::Service::CFirmwareLocalStore> store_;
    std::unique_ptr<Zuv::Service::CLocalStoreCleanerThread> cleaner_;

private:
    int refusingFd_ = -1;
};

}  // namespace server_task_testing
