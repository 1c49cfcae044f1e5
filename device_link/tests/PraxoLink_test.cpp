// Link exchanges against the device simulator over a real pseudo-terminal:
// link queries, bulk transfers both ways with their failures, busy frames,
// bad frames, time-outs, late replies, the hooks and the disabled link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "device_link/ByteOrder.h"
#include "device_link/tests/LinkFixture.h"

namespace {

using ::testing::ElementsAre;
using Clock = std::chrono::steady_clock;

SimBytes Pattern(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    SimBytes data(size);
    for (auto& b : data) b = static_cast<uint8_t>(random());
    return data;
}

std::chrono::milliseconds Since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// ---- link query ----

TEST_F(LinkOverPty, LinkQueryTakesOnlyBlockSizesTheLinkCanUse) {
    struct Case {
        uint16_t reported;
        int result;
        uint16_t maxBlock;
    };
    const Case cases[] = {{8, 0, 4000},    {15, 0, 4000},   {16, 1, 16},
                          {1024, 1, 1024}, {4000, 1, 4000}, {4001, 0, 4000}};
    for (const Case& c : cases) {
        link_->SetMaxBlock(100);
        sim_.SetLinkBlockSize(c.reported);
        EXPECT_EQ(link_->QueryLink(), c.result) << c.reported;
        EXPECT_EQ(link_->MaxBlock(), c.maxBlock) << c.reported;
    }
}

TEST_F(LinkOverPty, LinkQueryWithoutUsableReplyFallsBackTo4000) {
    // Five bytes cannot hold the u16 at offset 4.
    sim_.Configure([](SimDeviceState& s) { s.linkQueryPayload = {1, 2, 3, 4, 0x40}; });
    link_->SetMaxBlock(100);
    EXPECT_EQ(link_->QueryLink(), 0);
    EXPECT_EQ(link_->MaxBlock(), 4000);

    sim_.Faults().DropRequests(1);
    link_->SetMaxBlock(100);
    link_->SetTiming(FastLinkTiming());
    EXPECT_EQ(link_->QueryLink(), -1);
    EXPECT_EQ(link_->MaxBlock(), 4000);
}

// ---- bulk transfer to the device ----

TEST_F(LinkOverPty, SendBulkCutsBlocksByTheLinkLimitAndEndsWithAnAck) {
    const SimBytes data = Pattern(10000, 1);
    std::vector<int> progress;
    ASSERT_EQ(
        link_->SendBulk(data.data(), 10000, 4096, [&](int p, void*) { progress.push_back(p); }), 0);
    ASSERT_TRUE(
        sim_.WaitUntil([](const SimRecords& r) { return r.completedInbound.size() == 1; }, 20s));
    const SimRecords records = sim_.Records();
    EXPECT_THAT(records.inboundBlockSizes, ElementsAre(4000, 4000, 2000));
    EXPECT_EQ(records.completedInbound[0], data);
    EXPECT_THAT(progress, ElementsAre(0, 40, 80, 100, 100));
}

TEST_F(LinkOverPty, SendBulkHonoursTheCallersSmallerBlockLimit) {
    const SimBytes data = Pattern(1000, 2);
    ASSERT_EQ(link_->SendBulk(data.data(), 1000, 300, nullptr), 0);
    ASSERT_TRUE(
        sim_.WaitUntil([](const SimRecords& r) { return r.completedInbound.size() == 1; }, 20s));
    EXPECT_THAT(sim_.Records().inboundBlockSizes, ElementsAre(300, 300, 300, 100));
}

TEST_F(LinkOverPty, SendBulkResendsABlockWhoseAnswerWasBadAndGivesUpAfterFour) {
    const SimBytes data = Pattern(500, 3);
    sim_.Faults().BadCrc(3);
    EXPECT_EQ(link_->SendBulk(data.data(), 500, 4000, nullptr), 0);
    ASSERT_TRUE(
        sim_.WaitUntil([](const SimRecords& r) { return r.completedInbound.size() == 1; }, 20s));
    EXPECT_EQ(sim_.Records().CountReceived(PF_FRAME_DATA), 4u);
    // The device kept every copy; what counts here is that the link tried four times.

    sim_.ClearRecords();
    sim_.Faults().BadStuffing(4);
    EXPECT_EQ(link_->SendBulk(data.data(), 500, 4000, nullptr), -2);
    EXPECT_EQ(sim_.Records().CountReceived(PF_FRAME_DATA), 4u);
}

TEST_F(LinkOverPty, SendBulkGivesUpAtOnceWhenTheDeviceIsSilent) {
    const SimBytes data = Pattern(9000, 4);
    sim_.Faults().DropRequests(1);
    link_->SetTiming(FastLinkTiming());
    const auto start = Clock::now();
    EXPECT_EQ(link_->SendBulk(data.data(), 9000, 4000, nullptr), -1);
    EXPECT_GE(Since(start), FastLinkTiming().bulkReply);
    EXPECT_EQ(sim_.Records().CountReceived(PF_FRAME_DATA), 1u);
}

// ---- bulk transfer from the device ----

TEST_F(LinkOverPty, ReceiveBulkTakesEveryBlockAndTheFinalAck) {
    const SimBytes data = Pattern(10000, 5);
    sim_.QueueOutbound(data);
    std::vector<int> progress;
    SimBytes received(10000);
    link_->SendEmpty(PF_FRAME_GO_ON);
    ASSERT_EQ(
        link_->ReceiveBulk(received.data(), 10000, [&](int p, void*) { progress.push_back(p); }),
        0);
    EXPECT_EQ(received, data);
    EXPECT_THAT(progress, ElementsAre(0, 40, 80, 100, 100));
    EXPECT_EQ(sim_.Records().completedOutbound, 1);
}

TEST_F(LinkOverPty, ReceiveBulkAsksForABadBlockAgain) {
    const SimBytes data = Pattern(6000, 6);
    sim_.QueueOutbound(data);
    sim_.Faults().BadCrc(1);
    SimBytes received(6000);
    link_->SendEmpty(PF_FRAME_GO_ON);
    ASSERT_EQ(link_->ReceiveBulk(received.data(), 6000, nullptr), 0);
    EXPECT_EQ(received, data);
    EXPECT_EQ(sim_.Records().CountReceived(PF_FRAME_NAK), 1u);
}

TEST_F(LinkOverPty, ReceiveBulkFailures) {
    SimBytes received(300);
    // Nothing comes at all.
    link_->SetTiming(FastLinkTiming());
    EXPECT_EQ(link_->ReceiveBulk(received.data(), 300, nullptr), -1);
    // From here on every block comes; only what it holds is wrong.
    link_->SetTiming(PatientLinkTiming());

    // Four bad copies of the same block: three NAKs, then the link gives up.
    sim_.QueueOutbound(Pattern(300, 7));
    sim_.Faults().BadCrc(4);
    link_->SendEmpty(PF_FRAME_GO_ON);
    EXPECT_EQ(link_->ReceiveBulk(received.data(), 300, nullptr), -2);
    EXPECT_EQ(sim_.Records().CountReceived(PF_FRAME_NAK), 3u);

    // The device sends more than the host expects: the last ACK never comes,
    // and the extra data is not written past the caller's buffer.
    sim_.Faults().Clear();
    link_->SetTiming(FastLinkTiming());
    sim_.SetSendBlockSize(100);
    sim_.QueueOutbound(Pattern(200, 8));
    SimBytes small(100 + 1, 0xEE);
    link_->SendEmpty(PF_FRAME_GO_ON);
    EXPECT_EQ(link_->ReceiveBulk(small.data(), 100, nullptr), -3);
    EXPECT_EQ(small.back(), 0xEE);
}

// ---- busy frames ----

TEST_F(LinkOverPty, BusyFrameDelaysAndResendsTheRequest) {
    struct Case {
        const char* name;
        std::optional<uint32_t> wait;
        std::chrono::milliseconds atLeast;
    };
    const Case cases[] = {
        {"no payload: the default wait", std::nullopt, FastLinkTiming().busyDefault},
        {"payload: the device's wait", 60u, 60ms},
        {"payload over the cap: the cap", 20000u, FastLinkTiming().delayCap},
    };
    for (const Case& c : cases) {
        sim_.ClearRecords();
        sim_.SetLinkBlockSize(1024);
        sim_.Faults().Busy(1, c.wait);
        const auto start = Clock::now();
        EXPECT_EQ(link_->QueryLink(), 1) << c.name;
        EXPECT_GE(Since(start), c.atLeast) << c.name;
        EXPECT_EQ(sim_.Records().CountReceived(PF_CMD_LINK_QUERY), 2u) << c.name;
    }
}

TEST_F(LinkOverPty, TheWaitStartsOverAfterABusyFrame) {
    // The busy wait is longer than the whole reply time-out; the reply still counts.
    LinkTiming timing = PatientLinkTiming();
    timing.linkQuery = 2s;
    timing.delayCap = 5s;
    timing.busyTotalCap = 10s;
    link_->SetTiming(timing);
    sim_.SetLinkBlockSize(1024);
    sim_.Faults().Busy(1, 3000);
    EXPECT_EQ(link_->QueryLink(), 1);
}

TEST_F(LinkOverPty, ADeviceThatStaysBusyFailsTheExchangeAtTheBusyCap) {
    // Twenty busy frames of 30 ms each would outlast the 400 ms cap.
    sim_.Faults().Busy(20);
    const auto start = Clock::now();
    EXPECT_EQ(link_->QueryLink(), -1);
    EXPECT_GE(Since(start), FastLinkTiming().busyTotalCap);
    EXPECT_LT(sim_.Records().CountReceived(PF_CMD_LINK_QUERY), 20u);
}

TEST_F(LinkOverPty, BusyDuringABulkTransferResendsTheBlock) {
    const SimBytes data = Pattern(5000, 9);
    sim_.Faults().Busy(1, 10);
    ASSERT_EQ(link_->SendBulk(data.data(), 5000, 4000, nullptr), 0);
    ASSERT_TRUE(
        sim_.WaitUntil([](const SimRecords& r) { return r.completedInbound.size() == 1; }, 20s));
    EXPECT_EQ(sim_.Records().completedInbound[0], data);
    EXPECT_EQ(sim_.Records().CountReceived(PF_FRAME_DATA), 3u);
}

// ---- bad frames, time-outs, late replies ----

TEST_F(LinkOverPty, ABadFrameEndsTheWaitAtOnceWhateverWasExpected) {
    for (auto spoil : {&SimFaultPlan::BadCrc, &SimFaultPlan::BadStuffing}) {
        (sim_.Faults().*spoil)(1);
        link_->SendEmpty(PF_CMD_LINK_QUERY);
        const auto start = Clock::now();
        EXPECT_EQ(link_->WaitReply(PF_FRAME_ACK, 5s), PF_FRAME_RX_ERROR);
        EXPECT_LT(Since(start), 5s);
    }
    // A length the receive buffer cannot hold is a bad frame too, not an overflow.
    sim_.SendRaw({0xB4, 0x80, PF_FRAME_ACK, 0x01, 0x10, 0x00});
    EXPECT_EQ(link_->WaitReply(PF_FRAME_ACK, 5s), PF_FRAME_RX_ERROR);
}

TEST_F(LinkOverPty, NoReplyIsATimeOut) {
    sim_.Faults().DropRequests(1);
    link_->SendEmpty(PF_CMD_LINK_QUERY);
    const auto start = Clock::now();
    EXPECT_EQ(link_->WaitReply(PF_CMD_LINK_QUERY, 80ms), 0);
    EXPECT_GE(Since(start), 80ms);
}

TEST_F(LinkOverPty, AWaitWithoutEndEndsWithTheReply) {
    link_->SendEmpty(PF_CMD_LINK_QUERY);
    EXPECT_EQ(link_->WaitReply(PF_CMD_LINK_QUERY, std::chrono::milliseconds::max()),
              PF_CMD_LINK_QUERY);
    link_->SetIdleCallback([] {});
    link_->SendEmpty(PF_CMD_LINK_QUERY);
    EXPECT_EQ(link_->WaitReply(PF_CMD_LINK_QUERY, std::chrono::milliseconds::max()),
              PF_CMD_LINK_QUERY);
}

TEST_F(LinkOverPty, ALateAckDoesNotAnswerTheNextRequest) {
    uint8_t counter = 0;
    sim_.SetHandler(
        0x90, [&counter](SimContext& c, const SimFrame&) { c.Reply(PF_FRAME_ACK, {++counter}); });
    Collected<uint8_t> acks;
    link_->SetFrameHook([&acks](uint8_t* type, const uint8_t*, uint16_t) {
        if (*type == PF_FRAME_ACK) acks.Add(*type);
    });

    // Late by far more than a loaded machine may hold the waiting test thread.
    sim_.Faults().DelayReplies(1, 2s);
    link_->SendEmpty(0x90);
    EXPECT_EQ(link_->WaitReply(PF_FRAME_ACK, 40ms), 0);
    ASSERT_TRUE(acks.WaitForCount(1));  // the late ACK is now pending in the link

    sim_.Faults().DropRequests(1);
    link_->SendEmpty(0x90);
    EXPECT_EQ(link_->WaitReply(PF_FRAME_ACK, 80ms), 0);

    link_->SendEmpty(0x90);
    ASSERT_EQ(link_->WaitReply(PF_FRAME_ACK, 10s), PF_FRAME_ACK);
    EXPECT_EQ(link_->ReplyLength(), 1);
    EXPECT_EQ(link_->ReplyData()[0], 2);
}

TEST_F(LinkOverPty, AReplyInUseIsNotOverwrittenByTheNextFrame) {
    sim_.SetHandler(0x90, [](SimContext& c, const SimFrame&) { c.Reply(PF_FRAME_ACK, {1, 2, 3}); });
    link_->SendEmpty(0x90);
    ASSERT_EQ(link_->WaitReply(PF_FRAME_ACK, 1s), PF_FRAME_ACK);

    Collected<uint8_t> frames;
    link_->SetFrameHook([&frames](uint8_t* type, const uint8_t*, uint16_t) { frames.Add(*type); });
    sim_.SendFrame(PF_FRAME_ACK, SimBytes(200, 0x77));
    ASSERT_TRUE(frames.WaitForCount(1));

    uint8_t copy[8] = {};
    EXPECT_EQ(link_->CopyReply(copy, 0), 3);
    EXPECT_THAT(std::vector<uint8_t>(copy, copy + 3), ElementsAre(1, 2, 3));
    EXPECT_EQ(link_->CopyReply(copy, 2), 2);
    EXPECT_EQ(link_->ReplyLength(), 3);
}

TEST_F(LinkOverPty, AFrameStartingWhileAnotherIsPendingIsAnOverrun) {
    Collected<uint8_t> frames;
    link_->SetFrameHook([&frames](uint8_t* type, const uint8_t*, uint16_t) { frames.Add(*type); });
    sim_.SendFrame(PF_FRAME_ACK);
    ASSERT_TRUE(frames.WaitForCount(1));
    EXPECT_FALSE(link_->TakeOverrun());
    sim_.SendFrame(PF_FRAME_DATA, {9});
    ASSERT_TRUE(frames.WaitForCount(2));
    EXPECT_TRUE(link_->TakeOverrun());
    EXPECT_FALSE(link_->TakeOverrun());
    EXPECT_EQ(link_->OverrunCount(), 1u);
    // The newer frame replaced the older one.
    EXPECT_EQ(link_->PollReply(), PF_FRAME_DATA);
    EXPECT_EQ(link_->PollReply(), 0);
}

// ---- chunks as the receive thread hands them over ----

TEST(LinkChunks, AFrameCutAnywhereArrivesWholeWithStrayBytesHandedBackInOrder) {
    // A reply whose payload and check bytes hold stuffed pairs, between stray
    // bytes, cut once at every position: inside the header, a stuffed pair,
    // the payload or the check.
    SimBytes payload = Pattern(300, 3);
    payload[0] = kFrameStart;
    payload[150] = kFrameEscape;
    payload[299] = kFrameStart;
    SimBytes frame(FrameBufferSize(payload.size()));
    frame.resize(static_cast<size_t>(BuildFrame(frame, payload.data(), 0, PF_FRAME_ACK, 300)));
    SimBytes line = {0x11, 0x22};
    line.insert(line.end(), frame.begin(), frame.end());
    line.push_back(0x33);

    for (size_t cut = 1; cut < line.size(); ++cut) {
        C_PRAXO link(4096, 4096);
        link.Reset(true);
        SimBytes outside;
        const auto hand = [&outside](uint8_t b) { outside.push_back(b); };
        link.OnBytes(line.data(), cut, hand);
        link.OnBytes(line.data() + cut, line.size() - cut, hand);
        ASSERT_EQ(link.PollReply(), PF_FRAME_ACK) << "cut at " << cut;
        ASSERT_EQ(SimBytes(link.ReplyData(), link.ReplyData() + link.ReplyLength()), payload);
        ASSERT_THAT(outside, ElementsAre(0x11, 0x22, 0x33)) << "cut at " << cut;
        EXPECT_FALSE(link.TakeOverrun());
    }
}

TEST(LinkChunks, FramesOfOneChunkAreEachSeenAndCountedAsTheyWouldBeByteByByte) {
    SimBytes line;
    for (uint8_t type : {PF_FRAME_ACK, PF_FRAME_DATA}) {
        SimBytes frame(FrameBufferSize(4));
        const SimBytes payload = {type, 1, 2, 3};
        frame.resize(static_cast<size_t>(BuildFrame(frame, payload.data(), 0, type, 4)));
        line.insert(line.end(), frame.begin(), frame.end());
    }
    C_PRAXO link(4096, 4096);
    link.Reset(true);
    std::vector<uint8_t> hooked;
    link.SetFrameHook(
        [&hooked](uint8_t* type, const uint8_t*, uint16_t) { hooked.push_back(*type); });
    link.OnBytes(line.data(), line.size(), [](uint8_t) { FAIL() << "no stray bytes"; });
    EXPECT_THAT(hooked, ElementsAre(PF_FRAME_ACK, PF_FRAME_DATA));
    // The second frame started while the first was pending: an overrun, and the newer one is kept.
    EXPECT_TRUE(link.TakeOverrun());
    EXPECT_EQ(link.PollReply(), PF_FRAME_DATA);

    // A disabled link parses nothing: the whole chunk is handed back.
    link.SetEnabled(false);
    SimBytes outside;
    link.OnBytes(line.data(), line.size(), [&outside](uint8_t b) { outside.push_back(b); });
    EXPECT_EQ(outside, line);
    EXPECT_EQ(link.PollReply(), 0);
}

// ---- hooks and the disabled link ----

TEST_F(LinkOverPty, FrameHookSeesEveryGoodFrameAndCanConsumeIt) {
    Collected<SimFrame> seen;
    link_->SetFrameHook([&seen](uint8_t* type, const uint8_t* payload, uint16_t length) {
        seen.Add(SimFrame{*type, SimBytes(payload, payload + length)});
        if (*type == PF_CMD_LINK_QUERY) *type = 0;
    });
    link_->SetTiming(FastLinkTiming());
    EXPECT_EQ(link_->QueryLink(), -1);  // consumed: the waiting caller never saw it
    link_->SetTiming(PatientLinkTiming());
    ASSERT_TRUE(seen.WaitForCount(1));
    EXPECT_EQ(seen.Items()[0].type, PF_CMD_LINK_QUERY);
    EXPECT_EQ(seen.Items()[0].payload.size(), 6u);

    sim_.SetHandler(0x90, [](SimContext& c, const SimFrame&) { c.Reply(PF_FRAME_ACK, {5}); });
    link_->SendEmpty(0x90);
    EXPECT_EQ(link_->WaitReply(PF_FRAME_ACK, 1s), PF_FRAME_ACK);  // left alone: seen as usual
    ASSERT_TRUE(seen.WaitForCount(2));

    auto previous = link_->SetFrameHook(nullptr);
    EXPECT_TRUE(static_cast<bool>(previous));
    EXPECT_EQ(link_->QueryLink(), 1);
}

TEST_F(LinkOverPty, ByteHookGetsStrayBytesAndTheRestOfForeignFrames) {
    Collected<uint8_t> bytes;
    wrapper_->SetByteHook([&bytes](uint8_t b) { bytes.Add(b); });

    sim_.Faults().StrayBytes({0x11, 0x22, 0x33});
    EXPECT_EQ(link_->QueryLink(), 1);  // the reply after the stray bytes is still good
    ASSERT_TRUE(bytes.WaitForCount(3));
    EXPECT_THAT(bytes.Items(), ElementsAre(0x11, 0x22, 0x33));

    // A reply to address 5: dropped after its address byte; its type, length,
    // payload and check go to the hook. Empty link query replies keep it short.
    sim_.Configure([](SimDeviceState& s) { s.linkQueryPayload = {}; });
    sim_.Faults().ForeignAddress(1);
    link_->SetTiming(FastLinkTiming());
    EXPECT_EQ(link_->QueryLink(), -1);
    ASSERT_TRUE(bytes.WaitForCount(3 + 3));
    const auto items = bytes.Items();
    EXPECT_EQ(items[3], PF_CMD_LINK_QUERY);
    EXPECT_EQ(items[4], 0x00);
}

TEST_F(LinkOverPty, ADisabledLinkNeitherWritesNorParsesNorWaits) {
    Collected<uint8_t> bytes;
    wrapper_->SetByteHook([&bytes](uint8_t b) { bytes.Add(b); });
    link_->SetEnabled(false);

    EXPECT_EQ(link_->SendEmpty(PF_CMD_LINK_QUERY), 0);
    const auto start = Clock::now();
    EXPECT_EQ(link_->WaitReply(PF_FRAME_ACK, 5s), 0);
    EXPECT_LT(Since(start), 1s);

    sim_.SendFrame(PF_FRAME_ACK);  // B4 00 05 00 crc: every byte handed back
    ASSERT_TRUE(bytes.WaitForCount(5));
    EXPECT_EQ(bytes.Items()[0], kFrameStart);
    EXPECT_EQ(link_->PollReply(), 0);
    EXPECT_EQ(sim_.Records().received.size(), 0u);
}

TEST_F(LinkOverPty, DisablingTheLinkReleasesAWaitingCaller) {
    std::thread disabler([this] {
        std::this_thread::sleep_for(50ms);
        link_->SetEnabled(false);
    });
    const auto start = Clock::now();
    EXPECT_EQ(link_->WaitReply(PF_FRAME_ACK, 5s), 0);
    EXPECT_LT(Since(start), 4s);
    disabler.join();
}

TEST_F(LinkOverPty, WaitsKeepTheHostResponsive) {
    std::atomic<int> calls{0};
    link_->SetIdleCallback([&calls] { ++calls; });
    sim_.Faults().DropRequests(1);
    link_->SendEmpty(PF_CMD_LINK_QUERY);
    EXPECT_EQ(link_->WaitReply(PF_CMD_LINK_QUERY, 300ms), 0);
    EXPECT_GT(calls.load(), 2);
    const int afterWait = calls.load();
    link_->Delay(100ms);
    EXPECT_GT(calls.load(), afterWait);
}

TEST_F(LinkOverPty, SendFrameResults) {
    const SimBytes big(4097, 1);
    std::vector<std::string> messages;
    link_->SetMessageHook([&messages](const char* text) { messages.emplace_back(text); });
    EXPECT_EQ(link_->SendFrame(big.data(), 0xB8, 4097), -1);
    // The caller learns -1; the host's log learns why.
    EXPECT_THAT(messages,
                ElementsAre("Frame 0xB8 of 4097 bytes not sent: payload over the frame's limit"));
    EXPECT_EQ(link_->SendFrame(big.data(), PF_FRAME_DATA, 4096), 1);
    ASSERT_TRUE(sim_.WaitUntil([](const SimRecords& r) { return r.received.size() == 1; }, 20s));
    EXPECT_EQ(sim_.Records().received[0].payload.size(), 4096u);

    // Without a port the frame is built but goes nowhere; its length is the answer.
    link_->AttachPort(nullptr);
    link_->SetEnabled(true);
    EXPECT_EQ(link_->SendEmpty(0x81), 5);
}

}  // namespace
