// Requests of outside clients passed to the device: the answer comes back
// through the caller's reply, the done event is set on every way the task
// ends, and the first request switches the device tasks to the ordinary close.
#include <gtest/gtest.h>

#include <atomic>

#include "agent/tasks/TaskGetDeviceInfo.h"
#include "agent/tasks/TaskNvxCommand.h"
#include "agent/tasks/tests/TaskTestSupport.h"
#include "device_link/ByteOrder.h"

using namespace std::chrono_literals;

// One test: the first-request switch holds for the whole process.
TEST_F(DeviceTaskTest, ARequestIsAnsweredAndEveryEndSetsTheDoneEvent) {
    platform::Event done;
    std::string reply = "untouched";
    Praxo::CTaskNvxCommand failing(L"COM9", adapter_.get(), "<status/>", &log_, &done, &reply);
    failing.Run({});
    EXPECT_TRUE(done.IsSet());
    EXPECT_EQ(reply, "untouched") << "no link, no answer";
    EXPECT_FALSE(adapter_->IsCloseNowMode()) << "the first request ends the immediate closes";

    done.Reset();
    Praxo::CTaskNvxCommand request(kSimPort, adapter_.get(), "<status/>", &log_, &done, &reply);
    request.Run({});
    EXPECT_TRUE(done.IsSet());
    EXPECT_EQ(reply, SimDevice::kRawCommandAnswer);
    const auto raw = device_->RawRequests();
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(praxo_wire::GetU32(raw[0].data()), 0x301u);
    EXPECT_EQ(std::string(raw[0].begin() + 4, raw[0].end()), "<status/>");
    EXPECT_FALSE(adapter_->IsInitialized());

    done.Reset();
    Praxo::CTaskNvxCommand dropped(kSimPort, adapter_.get(), "<status/>", &log_, &done, nullptr);
    dropped.OnDropped();
    EXPECT_TRUE(done.IsSet());

    Praxo::CTaskNvxCommand nobodyWaits(kSimPort, adapter_.get(), "<x/>", &log_, nullptr, nullptr);
    nobodyWaits.Run({});
    EXPECT_TRUE(nobodyWaits.HasEnded());

    log_.Clear();
    Praxo::CTaskGetDeviceInfo info(kSimPort, adapter_.get(), 0, &sink_, FastSettings());
    info.Run({});
    EXPECT_TRUE(log_.Has(">>> Nvx::Hw::CPraxoAdapter::Close()"));
}

// The claim decides once between the task and a waiter that gives up: a
// request given up before its task started never reaches the device, one
// whose task started first is sent and answered.
TEST_F(DeviceTaskTest, ARequestGivenUpBeforeItsTaskStartsNeverReachesTheDevice) {
    for (const bool givenUp : {true, false}) {
        SCOPED_TRACE(givenUp ? "given up first" : "task first");
        const size_t before = device_->RawRequests().size();
        platform::Event done;
        std::string reply;
        std::atomic<bool> claim{givenUp};
        Praxo::CTaskNvxCommand request(kSimPort, adapter_.get(), "<status/>", &log_, &done, &reply,
                                       FastSettings(), &claim);
        request.Run({});
        EXPECT_TRUE(done.IsSet());
        EXPECT_TRUE(claim.load()) << "the task took it";
        EXPECT_EQ(device_->RawRequests().size() - before, givenUp ? 0u : 1u);
        EXPECT_EQ(reply, givenUp ? "" : SimDevice::kRawCommandAnswer);
        EXPECT_FALSE(adapter_->IsInitialized());
    }
}
