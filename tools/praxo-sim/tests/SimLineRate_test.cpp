// The simulator's line limit: with it, bytes take at least the time a real
// line needs for them in each direction; without it, the pseudo-terminal's speed.
#include <gtest/gtest.h>

#include "device_link/tests/LinkFixture.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST_F(LinkOverPty, LineLimitHoldsBothDirectionsToTheLineRate) {
    // 9600 baud, 11 bits a byte: about 1.15 ms a byte.
    sim_.SetLineRate(9600, 11);
    // Each answer comes only after the slow line carried the request: wait well beyond that.
    LinkTiming timing = FastLinkTiming();
    timing.bulkReply = 2s;
    link_->SetTiming(timing);
    const std::vector<uint8_t> data(300, 0x42);
    auto start = Clock::now();
    ASSERT_EQ(link_->SendBulk(data.data(), static_cast<uint32_t>(data.size()), 4000, nullptr), 0);
    // The frame alone (300 payload bytes, 7 of framing) needs 351 ms on such a line.
    EXPECT_GE(Clock::now() - start, 351ms);

    sim_.QueueOutbound(data);
    std::vector<uint8_t> received(data.size());
    start = Clock::now();
    link_->SendEmpty(PF_FRAME_GO_ON);
    ASSERT_EQ(link_->ReceiveBulk(received.data(), static_cast<uint32_t>(received.size()), nullptr),
              0);
    EXPECT_GE(Clock::now() - start, 351ms);
    EXPECT_EQ(received, data);
}

}  // namespace
