// The receive thread over a real pseudo-terminal: bytes reach the sink in
// order, a stop always ends it promptly, and a line that goes away ends it.
#include "device_link/ReceiveThread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_link/tests/LinkFixture.h"

namespace {

using ::testing::ElementsAre;

// Delivery happens on the receive thread while the test thread checks the result, so tests call
// WaitForCount on the collection before they look at Items.
class CollectingSink : public IByteSink {
public:
    void OnReceivedByte(uint8_t byte) override { bytes.Add(byte); }
    Collected<uint8_t> bytes;
};

class ReceiveThreadOverPty : public ::testing::Test {
protected:
    void SetUp() override {
        sim_.Start();
        port_ = std::make_unique<CCommPort>(false);
        path_ = sim_.SlavePath();
        port_->SetPortName(path_.c_str());
        ASSERT_TRUE(port_->OpenConfigured());
        port_->ClearInput();
    }
    void TearDown() override {
        // The thread goes first because it reads from the port closed next. It also calls sink_,
        // which is declared after thread_ and so destroyed before it. Some tests have already
        // called Stop, so a second call must do no harm.
        thread_.Stop();
        port_->Close();
        port_.reset();
        sim_.Stop();
    }

    PraxoSimulator sim_;
    std::unique_ptr<CCommPort> port_;
    std::string path_;
    CReceiveThread thread_;
    CollectingSink sink_;
};

TEST_F(ReceiveThreadOverPty, HandsEveryByteToTheSinkInOrder) {
    thread_.InstallSink(&sink_);
    thread_.Start(*port_);
    // 0xB4 and 0xFF have their top bit set; a line that stripped it would deliver 0x34 and 0x7F
    // and fail the compare.
    sim_.SendRaw({1, 2, 3, 0xB4, 0xFF});
    ASSERT_TRUE(sink_.bytes.WaitForCount(5));
    EXPECT_THAT(sink_.bytes.Items(), ElementsAre(1, 2, 3, 0xB4, 0xFF));
}

TEST_F(ReceiveThreadOverPty, BytesWithoutASinkAreDropped) {
    thread_.Start(*port_);
    sim_.SendRaw({1, 2});
    const auto until = std::chrono::steady_clock::now() + 10s;
    // With no sink to wait on, the test polls the drop counter. Both bytes must be counted before
    // the sink goes in, or a late 1 or 2 could reach it and break the expected single 3.
    while (thread_.DroppedBytes() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(2ms);
    ASSERT_EQ(thread_.DroppedBytes(), 2u);
    thread_.InstallSink(&sink_);
    sim_.SendRaw({3});
    ASSERT_TRUE(sink_.bytes.WaitForCount(1));
    EXPECT_THAT(sink_.bytes.Items(), ElementsAre(3));
}

TEST_F(ReceiveThreadOverPty, StopEndsAWaitingReadAndTheThreadCanStartAgain) {
    thread_.InstallSink(&sink_);
    thread_.Start(*port_);
    EXPECT_TRUE(thread_.IsRunning());
    thread_.Stop();  // the line is quiet: only the stop event can end the read
    EXPECT_FALSE(thread_.IsRunning());
    EXPECT_TRUE(thread_.HasEnded());

    // The same object and port are used again, so Start has to clear the ended state that Stop
    // left behind.
    thread_.Start(*port_);
    EXPECT_FALSE(thread_.HasEnded());
    sim_.SendRaw({7});
    ASSERT_TRUE(sink_.bytes.WaitForCount(1));
}

TEST_F(ReceiveThreadOverPty, EndsByItselfWhenTheLineGoesAway) {
    thread_.InstallSink(&sink_);
    thread_.Start(*port_);
    sim_.CloseLine();
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (!thread_.HasEnded() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(thread_.HasEnded());
    // Stop is also called on a thread that has already ended by itself, and must still return.
    thread_.Stop();
}

}  // namespace
