// Every device command against the simulated device over a real
// pseudo-terminal: its exchange, its reply, and its failures (silence, busy,
// bad frames, sizes the host must not trust).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "device_link/ByteOrder.h"
#include "device_link/tests/DeviceFixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;

// Sets nothing but type and name. Callers add sizes, flags and CRC on the returned copy, so a
// field a test does not mention keeps the record's own default.
PF_BinObject Named(uint8_t type, const std::string& name) {
    PF_BinObject r;
    r.Type = type;
    r.SetName(name);
    return r;
}

// Starts with the worst-case size from compressBound, which compress2 takes as the capacity and
// overwrites with the length it really used. The final resize cuts the unused tail; without it the
// transfer sizes that the picture tests take from size() would count bytes that do not belong to
// the stream.
SimBytes Deflated(const SimBytes& plain) {
    uLongf size = compressBound(plain.size());
    SimBytes out(size);
    compress2(out.data(), &size, plain.data(), plain.size(), 9);
    out.resize(size);
    return out;
}

// ---- information and state ----

TEST_F(CommandsOverPty, InformationQuerySetsTheStatusByte) {
    PF_DeviceInfo info;
    info.ulDevID = 0xCAFE;
    // Eight bytes are the seven letters and the terminating zero.
    std::memcpy(info.strName.data(), "Counter", 8);
    info.ulSerialNum = 0x21000042;
    device_->SetInfo(info);

    const PF_DeviceInfo* got = commands_->GetInfo();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->ulDevID, 0xCAFEu);
    EXPECT_EQ(got->Name(), "Counter");
    EXPECT_EQ(got->ulSerialNum, 0x21000042u);
    EXPECT_EQ(commands_->Status(), kStatusOk);

    // A single lost request is enough to make the query fail: silence is not answered by asking
    // again, unlike a busy reply. The status byte must follow the latest query, going from ok to
    // no device and back to ok below.
    sim_.Faults().DropRequests(1);
    WaitOutSilences();
    EXPECT_EQ(commands_->GetInfo(), nullptr);
    EXPECT_EQ(commands_->Status(), kStatusNoDevice);

    // The longer waits return before the query that has to succeed, so that a slow machine cannot
    // turn the recovery into one more timeout.
    link_->SetTiming(PatientLinkTiming());
    commands_->SetTiming(PatientCommandTiming());
    ASSERT_NE(commands_->GetInfo(), nullptr);
    EXPECT_EQ(commands_->Status(), kStatusOk);
}

TEST_F(CommandsOverPty, ShortReplyChangesOnlyTheFieldsItCovers) {
    commands_->SetTiming(PatientCommandTiming());
    // This complete reply fills the record first. The short reply is then laid over it, which is
    // why the name checked at the end is still the one received here.
    ASSERT_NE(commands_->GetInfo(), nullptr);
    // Five bytes: the id and the class, nothing of the name or versions.
    sim_.SetHandler(PF_CMD_GET_INFO, [](SimContext& c, const SimFrame&) {
        // The id travels low byte first, so 78 56 34 12 reads as 0x12345678, and the fifth byte
        // 0x09 is the class.
        c.Reply(PF_CMD_GET_INFO, {0x78, 0x56, 0x34, 0x12, 0x09});
    });
    const PF_DeviceInfo* got = commands_->GetInfo();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->ulDevID, 0x12345678u);
    EXPECT_EQ(got->devClass, 9);
    EXPECT_EQ(got->Name(), "PRAXO");
}

TEST_F(CommandsOverPty, StateQueryReadsTheRecordAndFailsOnABadFrame) {
    PF_DeviceState state;
    // The values are picked to show decoding mistakes: 513 is 0x0201 and would read as 258 with
    // its bytes swapped, -7 needs the sign kept, and 0x80000001 uses the highest and the lowest
    // bit.
    state.usScanCount = 513;
    state.scanError = -7;
    state.ulFlags = 0x80000001;
    device_->SetState(state);
    const PF_DeviceState* got = commands_->GetState();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->usScanCount, 513);
    EXPECT_EQ(got->scanError, -7);
    EXPECT_EQ(got->ulFlags, 0x80000001u);

    // A long reply wait tells a wait ended by the bad frame from one that ran out.
    CommandTiming timing = FastCommandTiming();
    timing.getStateReply = 10s;
    commands_->SetTiming(timing);
    sim_.Faults().BadCrc(1);
    const auto start = Clock::now();
    EXPECT_EQ(commands_->GetState(), nullptr);
    EXPECT_LT(Clock::now() - start, 5s) << "a bad frame ends the wait at once";
}

TEST_F(CommandsOverPty, BusyDeviceIsWaitedForAndAskedAgain) {
    // Two requests are turned away as busy and the third is answered, so the device counts 2 + 1 =
    // 3 requests for one GetInfo call.
    sim_.Faults().Busy(2, 20);
    EXPECT_NE(commands_->GetInfo(), nullptr);
    EXPECT_EQ(sim_.Records().CountReceived(PF_CMD_GET_INFO), 3u);
}

// ---- note data ----

TEST_F(CommandsOverPty, NoteDataIsReceivedKeptAndReleased) {
    // A frame carries at most 4096 bytes of payload, so 9000 bytes need at least three frames and
    // the test covers putting the pieces together, not just one frame.
    const SimBytes note = PatternBytes(9000, 1);
    device_->SetNoteData(note);
    PF_NoteDataHeader header;
    ASSERT_EQ(commands_->GetNoteData(4, &header), 9000);
    ASSERT_NE(header.data, nullptr);
    EXPECT_EQ(SimBytes(header.data, header.data + header.size), note);
    // The search result points into this local, so it has to live until the payload has been
    // checked.
    const SimRecords records = sim_.Records();
    auto request = std::find_if(records.received.begin(), records.received.end(),
                                [](const SimFrame& f) { return f.type == PF_CMD_GET_NOTE_DATA; });
    ASSERT_NE(request, records.received.end());
    // The argument 4 goes out as a 16-bit number, low byte first.
    EXPECT_THAT(request->payload, ElementsAre(4, 0));
    EXPECT_EQ(ProgressValues().back(), 0);

    // A null header asks for the release of the note kept by the earlier call instead of a new
    // transfer. The first release gives 0; the second finds nothing and gives -1. The bytes behind
    // header.data are compared before this point, while the note is still kept.
    EXPECT_EQ(commands_->GetNoteData(0, nullptr), 0);
    EXPECT_EQ(commands_->GetNoteData(0, nullptr), -1) << "nothing kept any more";
}

TEST_F(CommandsOverPty, NoteDataFailuresGiveMinus10000) {
    WaitOutSilences();
    PF_NoteDataHeader header;
    // An empty handler leaves the request without any answer, so the host's wait for the first ACK
    // runs out.
    sim_.SetHandler(PF_CMD_GET_NOTE_DATA, {});
    EXPECT_EQ(commands_->GetNoteData(1, &header), -10000);
    EXPECT_EQ(header.data, nullptr);
    EXPECT_THAT(ProgressValues(), ElementsAre(0)) << "a missing first ACK ends with progress 0 too";
    // A failed transfer must leave nothing kept, so a release right after it reports -1 just as a
    // second release does.
    EXPECT_EQ(commands_->GetNoteData(0, nullptr), -1);
}

TEST_F(CommandsOverPty, NoteSizeBeyondTheLimitIsRefusedBeforeAllocating) {
    CommandLimits limits;
    limits.maxNoteSize = 1000;
    commands_->SetLimits(limits);
    // A device announcing 4 GiB - 1 must not make the host allocate it.
    sim_.SetHandler(PF_CMD_GET_NOTE_DATA, [](SimContext& c, const SimFrame&) {
        PF_NoteDataHeader h;
        h.size = 0xFFFFFFFF;
        // The announced size travels in the payload of the first ACK. The host has to compare it,
        // here 4294967295 against a limit of 1000, before it reserves memory or sends the go-on.
        const auto wire = h.Encode();
        c.Reply(PF_FRAME_ACK, SimBytes(wire.begin(), wire.end()));
    });
    PF_NoteDataHeader header;
    EXPECT_EQ(commands_->GetNoteData(1, &header), -10000);
    // The go-on is what asks the device for the data, so a count of zero shows that the exchange
    // stopped at the header.
    EXPECT_EQ(sim_.Records().CountReceived(PF_FRAME_GO_ON), 0u);
}

// ---- objects ----

TEST_F(CommandsOverPty, DeleteObjectReportsEachStep) {
    WaitOutSilences();
    const uint16_t number = device_->AddObject(Named(0x01, "a"), {1, 2, 3});
    EXPECT_EQ(commands_->DeleteObject(number), 0);
    EXPECT_TRUE(device_->Objects().empty());
    EXPECT_EQ(commands_->DeleteObject(number), -1)
        << "the device does not acknowledge an unknown object";

    const uint16_t other = device_->AddObject(Named(0x01, "b"), {4});
    sim_.SetHandler(PF_FRAME_GO_ON, {});  // acknowledged, never confirmed
    EXPECT_EQ(commands_->DeleteObject(other), -2);
}

TEST_F(CommandsOverPty, ObjectWriteArrivesAndReportsTheDevicesResult) {
    // The record below asks for enciphering, which fails without keys, as the test without a key
    // shows.
    SetObjectKeys(ObjectKeySettings::Shipped());
    const SimBytes data = PatternBytes(5000, 2);
    PF_BinObject r = Named(0xE3, "firmware");
    // Both sizes start as the plain length. Compressing and enciphering happen inside the write
    // call, so the caller hands over plain data and the flags that say what to do with it.
    r.ulSize = r.ulUncompressedSize = 5000;
    r.ulFlags = PF_BinObject::kFlagCompressed | PF_BinObject::kFlagEnciphered;
    ASSERT_EQ(commands_->PrepareAndWriteObject(r, data.data()), 0);
    const auto stored = device_->ObjectNamed("firmware");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->plain, data);
    // The CRC covers the bytes as they travelled and were stored, after compressing and
    // enciphering, not the plain data. Comparing it with the plain bytes would fail for this
    // object.
    EXPECT_EQ(stored->record.ulCRC32, crc32(0, stored->stored.data(), stored->stored.size()));
    EXPECT_THAT(Messages(), IsEmpty());
    EXPECT_EQ(ProgressValues().back(), 0);

    // A record whose CRC does not match what travels: the device refuses it.
    PF_BinObject bad = Named(0x01, "bad");
    bad.ulSize = bad.ulUncompressedSize = 4;
    // The prepared flag makes the host take data and CRC as given. Without it the wrong CRC of 1
    // would not be certain to reach the device, and the refusal could not be tested.
    bad.ulFlags = PF_BinObject::kFlagPrepared;
    bad.ulCRC32 = 1;
    const uint8_t four[4] = {1, 2, 3, 4};
    EXPECT_EQ(commands_->PrepareAndWriteObject(bad, four), -1);
    EXPECT_THAT(Messages(), ElementsAre(kMessageOperationError));
    EXPECT_EQ(device_->WriteOutcomes().back().result, SimDevice::kWriteBadCrc);
}

TEST_F(CommandsOverPty, PreparedRecordTravelsWithoutHostFlags) {
    const SimBytes data = {9, 8, 7};
    PF_BinObject r = Named(0x01, "raw");
    r.ulSize = r.ulUncompressedSize = 3;
    // Prepared data goes out unchanged, so the caller supplies the CRC of the three bytes itself.
    // The flag and the extra bits set here are meant for the host alone.
    r.ulFlags = PF_BinObject::kFlagPrepared | 0x00120000;
    r.ulCRC32 = crc32(0, data.data(), 3);
    ASSERT_EQ(commands_->PrepareAndWriteObject(r, data.data()), 0);
    const SimRecords records = sim_.Records();
    auto request = std::find_if(records.received.begin(), records.received.end(),
                                [](const SimFrame& f) { return f.type == PF_CMD_WRITE_OBJECT; });
    ASSERT_NE(request, records.received.end());
    ASSERT_EQ(request->payload.size(), PF_BinObject::kWireSize);
    // On the wire the flags take the four bytes at offset 53 and the CRC the four at 57. The flags
    // must arrive as 0 although the caller set several, while the CRC arrives as given.
    EXPECT_EQ(praxo_wire::GetU32(request->payload.data() + 53), 0u);
    EXPECT_EQ(praxo_wire::GetU32(request->payload.data() + 57), r.ulCRC32);
}

// No keys are installed here, and the test relies on that. The write must give up while preparing
// the data: the caller gets -1, one error message and the closing progress of 0, and the device
// never sees a request.
TEST_F(CommandsOverPty, ObjectWithoutKeyFailsBeforeAnythingIsSent) {
    const SimBytes data(32, 1);
    PF_BinObject r = Named(0x01, "nokey");
    r.ulSize = r.ulUncompressedSize = 32;
    r.ulFlags = PF_BinObject::kFlagEnciphered;
    EXPECT_EQ(commands_->PrepareAndWriteObject(r, data.data()), -1);
    EXPECT_THAT(Messages(), ElementsAre(kMessageOperationError));
    EXPECT_THAT(ProgressValues(), ElementsAre(0));
    EXPECT_EQ(sim_.Records().CountReceived(PF_CMD_WRITE_OBJECT), 0u);
}

TEST_F(CommandsOverPty, FinalWriteWaitFollowsTheDevicesOwnTime) {
    const SimBytes data = {1};
    PF_BinObject r = Named(0x01, "w");
    r.ulSize = r.ulUncompressedSize = 1;
    // The device asks for 50 ms but answers 300 ms after the go-on: too late.
    device_->SetWriteWait(50);
    sim_.SetHandler(PF_FRAME_GO_ON, [](SimContext& c, const SimFrame&) {
        c.ReplyAfter(300ms, PF_FRAME_ACK, {0, 0, 0, 0});
    });
    EXPECT_EQ(commands_->PrepareAndWriteObject(r, data.data()), -1);
    // The answer that came too late is still on its way. It has to be taken off the link here, or
    // the next write could mistake it for the ACK of its own request.
    ASSERT_EQ(link_->WaitReply(PF_FRAME_ACK, 10s), PF_FRAME_ACK)
        << "the late answer, out of the way";

    // Without a time of its own the device gets the size-based wait, here
    // long enough for the 300 ms answer however loaded the machine is.
    commands_->SetTiming(PatientCommandTiming());
    // The handler above stays installed, so this write too is answered 300 ms after its go-on.
    // What changes is how long the host waits: the device no longer names a time.
    device_->SetWriteWait(std::nullopt);
    PF_BinObject r2 = Named(0x01, "w2");
    r2.ulSize = r2.ulUncompressedSize = 1;
    EXPECT_EQ(commands_->PrepareAndWriteObject(r2, data.data()), 0);
}

// For type 1 the wait is 3000 ms plus 1800 ms for each started block of 65536 bytes: size 0 gives
// 3000, sizes 1 and 65536 give 4800, and 65537 starts a second block and gives 6600. The type 5
// case waits longer, 13500 ms for 10 stored and 100000 plain bytes. A nonzero wait from the device
// replaces the computed one, so 250 stays 250, but it is capped at 600000 ms, so 0xFFFFFFFF cannot
// block the host for weeks.
TEST(ObjectWriteFinalWait, GrowsWithEachStarted64KiB) {
    const CommandTiming timing;  // the real waits
    struct Case {
        uint8_t type;
        uint32_t size;
        uint32_t plain;
        uint32_t deviceWait;
        long long expectedMs;
    };
    const Case cases[] = {
        {1, 0, 0, 0, 3000},
        {1, 1, 1, 0, 4800},
        {1, 65536, 65536, 0, 4800},
        {1, 65537, 65537, 0, 6600},
        {5, 10, 100000, 0, 13500},
        {1, 1, 1, 250, 250},
        {1, 1, 1, 0xFFFFFFFF, 600000},
    };
    for (const Case& c : cases) {
        PF_BinObject r;
        r.Type = c.type;
        r.ulSize = c.size;
        r.ulUncompressedSize = c.plain;
        EXPECT_EQ(ObjectWriteFinalWait(r, c.deviceWait, timing).count(), c.expectedMs) << c.size;
    }
}

// After the go-on a write succeeds on an ACK that carries a complete four-byte result of zero. Two
// zero bytes are not enough, and a NAK fails even with four zero bytes, so both the frame type and
// the payload length count.
TEST_F(CommandsOverPty, FinalAnswerThatIsNotAFullResultFails) {
    const SimBytes data = {1};
    struct Case {
        uint8_t type;
        SimBytes payload;
        int expected;
    };
    const Case cases[] = {
        {PF_FRAME_ACK, {0, 0, 0, 0}, 0},
        {PF_FRAME_ACK, {0xFF, 0xFF, 0xFF, 0xFF}, -1},  // the device's own failure
        {PF_FRAME_ACK, {0, 0}, -1},                    // result only partly given
        {PF_FRAME_NAK, {0, 0, 0, 0}, -1},
    };
    for (const Case& c : cases) {
        // By value: the simulator's thread may still hold the handler when the cases are gone.
        sim_.SetHandler(PF_FRAME_GO_ON,
                        [c](SimContext& ctx, const SimFrame&) { ctx.Reply(c.type, c.payload); });
        PF_BinObject r = Named(0x01, "r");
        r.ulSize = r.ulUncompressedSize = 1;
        EXPECT_EQ(commands_->PrepareAndWriteObject(r, data.data()), c.expected) << c.payload.size();
    }
}

TEST_F(CommandsOverPty, ObjectReadGivesTheRecordOrTheDataWithinTheBuffer) {
    WaitOutSilences();
    const SimBytes data = PatternBytes(10000, 3);
    const uint16_t number = device_->AddObject(Named(0x42, "read me"), data);

    const PF_BinObject* record = commands_->ReadObjectRecord(number);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Name(), "read me");
    EXPECT_EQ(record->ulSize, 10000u);
    // This check has to come before the reads of the data below, because those do send a go-on and
    // would raise the count.
    EXPECT_EQ(sim_.Records().CountReceived(PF_FRAME_GO_ON), 0u)
        << "a record read ends after the ACK";

    // The 16 bytes beyond the announced length are a guard filled with 0xEE. If the first of them,
    // at index 10000, changes, the read wrote past the size it was given.
    std::vector<uint8_t> buffer(10000 + 16, 0xEE);
    EXPECT_EQ(commands_->ReadObjectInto(number, buffer.data(), 10000), buffer.data());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));
    EXPECT_EQ(buffer[10000], 0xEE);

    std::vector<uint8_t> small(100, 0xEE);
    // The object has 10000 bytes and the caller offers 99. The call must fail as a whole rather
    // than fill what fits, so all 100 bytes of the vector keep their 0xEE.
    EXPECT_EQ(commands_->ReadObjectInto(number, small.data(), 99), nullptr);
    EXPECT_EQ(small, std::vector<uint8_t>(100, 0xEE))
        << "nothing written into a buffer that is too small";

    // Here the command provides the memory itself, so the caller needs no size beforehand; a
    // failed read gives an empty result, as number 999 shows below.
    const auto owned = commands_->ReadObjectData(number);
    ASSERT_TRUE(owned);
    EXPECT_EQ(*owned, data);

    EXPECT_EQ(commands_->ReadObjectRecord(999), nullptr);
    EXPECT_FALSE(commands_->ReadObjectData(999));
    EXPECT_EQ(ProgressValues().back(), 0);
}

TEST_F(CommandsOverPty, ObjectSizeBeyondTheLimitIsNotRead) {
    CommandLimits limits;
    limits.maxObjectSize = 100;
    commands_->SetLimits(limits);
    // At 101 bytes the object is one over the limit of 100. The size is known from the device's
    // first answer, so the host stops there and the go-on count stays 0.
    const uint16_t number = device_->AddObject(Named(0x42, "big"), SimBytes(101, 1));
    EXPECT_FALSE(commands_->ReadObjectData(number));
    EXPECT_EQ(sim_.Records().CountReceived(PF_FRAME_GO_ON), 0u);
}

TEST_F(CommandsOverPty, EnumerationFindsEveryMatchingObjectAndEnds) {
    const uint16_t a = device_->AddObject(Named(0x02, "one"), {1});
    device_->AddObject(Named(0x09, "two"), {2});
    const uint16_t c = device_->AddObject(Named(0x02, "three"), {3});

    std::vector<uint16_t> found;
    uint16_t number = 0;
    PF_BinObject pattern;
    // The name is left unset in this pattern, and the type in the one by name further down. An
    // unset field does not narrow the search, so each pattern matches on the one field it fills.
    pattern.Type = 0x02;
    // The device ends the list with a number whose bit 15 is set.
    for (int r = commands_->FindFirst(&number, pattern); r == 0 && !(number & 0x8000);
         r = commands_->FindNext(&number)) {
        found.push_back(number);
    }
    EXPECT_THAT(found, ElementsAre(a, c));

    // Reaching the end is not an error: the call after the last match still returns 0 and the
    // number carries the end mark. A caller therefore has to look at both the result and bit 15,
    // or it would take the mark for an object.
    PF_BinObject byName;
    byName.SetName("two");
    ASSERT_EQ(commands_->FindFirst(&number, byName), 0);
    EXPECT_EQ(number & 0x8000, 0);
    ASSERT_EQ(commands_->FindNext(&number), 0);
    EXPECT_EQ(number, SimDevice::kNotFound);
}

TEST_F(CommandsOverPty, EnumerationEndsAgainstADeviceThatNeverStops) {
    CommandLimits limits;
    // The limit counts the answers of FindFirst and FindNext together: FindFirst and 19 calls of
    // FindNext succeed, and the next one fails, which makes 20.
    limits.maxFindAnswers = 20;
    commands_->SetLimits(limits);
    device_->AddObject(Named(0x02, "one"), {1});
    device_->SetEndlessFind(true);
    uint16_t number = 0;
    int answers = 0;
    // The bound of 1000 lets the test fail instead of running forever if the limit stops working.
    for (int r = commands_->FindFirst(&number, PF_BinObject()); r == 0 && answers < 1000;
         r = commands_->FindNext(&number)) {
        ++answers;
    }
    EXPECT_EQ(answers, 20);
    // A new enumeration starts counting again.
    EXPECT_EQ(commands_->FindFirst(&number, PF_BinObject()), 0);
    EXPECT_EQ(commands_->FindNext(&number), 0);
}

// ---- pictures ----

PF_ImageHeader Picture(uint16_t width, uint16_t height, uint8_t planes, uint32_t transfer,
                       bool compressed) {
    PF_ImageHeader h;
    h.width = width;
    h.height = height;
    h.planes = planes;
    h.transferSize = transfer;
    h.flags = compressed ? PF_ImageHeader::kFlagCompressed : 0;
    return h;
}

TEST_F(CommandsOverPty, PicturesArriveStraightOrInflated) {
    // A picture takes one byte for each pixel and plane: 64 * 50 * 2 = 6400 bytes.
    const SimBytes pixels = PatternBytes(64 * 50 * 2, 4);
    device_->SetImage(Picture(64, 50, 2, pixels.size(), false), pixels);
    PF_ImageHeader header;
    const auto* image = commands_->GetImage(&header);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(*image, pixels);
    EXPECT_EQ(header.width, 64);

    const SimBytes packed = Deflated(pixels);
    // The dimensions stay the same while the transfer size becomes that of the stream. The caller
    // must get the same 6400 bytes and cannot tell from them how they travelled.
    device_->SetImage(Picture(64, 50, 2, packed.size(), true), packed);
    image = commands_->GetImage(&header);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(*image, pixels);
    EXPECT_THAT(Messages(), ElementsAre(kMessageReceiveOk, kMessageReceiveOk));
}

TEST_F(CommandsOverPty, PictureFailuresAreReceiveErrors) {
    WaitOutSilences();
    const SimBytes pixels = PatternBytes(1000, 5);
    const SimBytes packed = Deflated(pixels);
    const SimBytes packedZeros =
        Deflated(SimBytes(1000, 0));  // small enough to pass the size check
    const SimBytes packedFew = Deflated(SimBytes(4, 'x'));
    ASSERT_LE(packedFew.size(), compressBound(0)) << "must pass the size check of no pixels";
    struct Case {
        const char* what;
        PF_ImageHeader header;
        SimBytes transfer;
    };
    // The transfer sizes match the bytes really sent, so the failure has to come from checking the
    // content. The first picture holds 10 * 10 = 100 bytes but gets 1000. The second has the right
    // 1000 but its stream lacks the last five bytes. The third inflates to 1000 bytes for a
    // picture of 100, and the last to four bytes for a picture of none.
    const Case cases[] = {
        {"more bytes than the picture holds", Picture(10, 10, 1, 1000, false), pixels},
        {"a truncated zlib stream",
         Picture(10, 100, 1, static_cast<uint32_t>(packed.size() - 5), true),
         SimBytes(packed.begin(), packed.end() - 5)},
        {"a stream that inflates to more than the picture holds",
         Picture(10, 10, 1, static_cast<uint32_t>(packedZeros.size()), true), packedZeros},
        {"a picture of no pixels whose stream inflates to some",
         Picture(0, 10, 1, static_cast<uint32_t>(packedFew.size()), true), packedFew},
    };
    for (const Case& c : cases) {
        // Messages add up over calls, so they are cleared for each case; otherwise the check for
        // exactly one error would fail from the second case on.
        Messages().clear();
        device_->SetImage(c.header, c.transfer);
        EXPECT_EQ(commands_->GetImage(nullptr), nullptr) << c.what;
        EXPECT_THAT(Messages(), ElementsAre(kMessageReceiveError)) << c.what;
    }

    Messages().clear();
    sim_.Faults().DropRequests(2);  // the link query and the request
    EXPECT_EQ(commands_->GetImage(nullptr), nullptr);
    EXPECT_THAT(Messages(), ElementsAre(kMessageReceiveError));
}

TEST_F(CommandsOverPty, NoPictureEndsAfterTheHeader) {
    PF_ImageHeader none;
    // Having no picture is a normal answer, not a failure. The call returns null in both cases,
    // and what tells them apart is that no message is given here. No data transfer follows the
    // header either.
    none.marker = PF_ImageHeader::kNoImage;
    device_->SetImage(none, {});
    EXPECT_EQ(commands_->GetImage(nullptr), nullptr);
    EXPECT_THAT(Messages(), IsEmpty());
    EXPECT_EQ(sim_.Records().completedOutbound, 0);
}

// ---- texts, restart, blocks, the code-only commands ----

TEST_F(CommandsOverPty, UploadedTextArrivesAndIsReported) {
    WaitOutSilences();
    EXPECT_EQ(commands_->UploadText("hello device"), 0);
    EXPECT_THAT(Messages(), ElementsAre(kMessageOperationOk));
    // The host can be finished before the simulator has recorded the end of the transfer on its
    // side, so the test waits for that record before it looks at the text.
    EXPECT_TRUE(
        sim_.WaitUntil([](const SimRecords& r) { return !r.completedInbound.empty(); }, 1000ms));
    EXPECT_THAT(device_->UploadedTexts(), ElementsAre("hello device"));

    Messages().clear();
    sim_.SetHandler(PF_CMD_UPLOAD_TEXT, {});
    EXPECT_EQ(commands_->UploadText("lost"), -1);
    EXPECT_THAT(Messages(), ElementsAre(kMessageOperationError));
}

TEST_F(CommandsOverPty, SoftRestartSilencesTheDeviceForAWhile) {
    WaitOutSilences();
    device_->SetRestartSilence(400ms);
    EXPECT_EQ(commands_->SoftRestart(), 0);
    // The restart itself was acknowledged, so the 400 ms of silence start after a successful call
    // and this query falls into them.
    EXPECT_EQ(commands_->GetInfo(), nullptr);
    // Asking again until it answers: no fixed sleep to outlast the silence.
    const PF_DeviceInfo* back = nullptr;
    for (int tries = 0; !back && tries < 10; ++tries) back = commands_->GetInfo();
    EXPECT_NE(back, nullptr);
    EXPECT_EQ(device_->Restarts(), 1);
}

TEST_F(CommandsOverPty, BlockReadGivesTheCallerABufferOrClearsTheRecord) {
    WaitOutSilences();
    const SimBytes block = PatternBytes(7000, 6);
    device_->SetBlock(12, block);
    PF_BlockRecord record;
    record.number = 12;
    ASSERT_EQ(commands_->ReadBlock(&record), 0);
    ASSERT_NE(record.data, nullptr);
    EXPECT_EQ(SimBytes(record.data, record.data + record.size), block);
    // The buffer belongs to the caller once the read succeeds, and it must be given back with
    // free, not delete.
    std::free(record.data);

    PF_BlockRecord unknown;
    unknown.number = 13;
    // A leftover size of 55 makes the check meaningful: the failed read has to set it to 0, so
    // that a caller who misses the result does not find a size without data.
    unknown.size = 55;
    EXPECT_EQ(commands_->ReadBlock(&unknown), -1);
    EXPECT_EQ(unknown.size, 0u);
    EXPECT_EQ(unknown.data, nullptr);

    CommandLimits limits;
    // The limit is one byte below the 7000 of block 12, which was read without trouble above.
    limits.maxBlockSize = 6999;
    commands_->SetLimits(limits);
    PF_BlockRecord big;
    big.number = 12;
    EXPECT_EQ(commands_->ReadBlock(&big), -1);
    EXPECT_EQ(big.data, nullptr);
}

TEST_F(CommandsOverPty, BlockWritesSendDataOrOnlyAControlNumber) {
    WaitOutSilences();
    const SimBytes block = PatternBytes(5000, 7);
    const PF_BlockData data{block.data(), static_cast<uint32_t>(block.size())};
    // 0xFEFF lies directly below 0xFF00, the first control number used here, and still takes data
    // like an ordinary block.
    EXPECT_EQ(commands_->WriteBlock(0xFEFF, &data), 0);
    EXPECT_EQ(device_->Blocks().at(0xFEFF), block);

    EXPECT_EQ(commands_->WriteBlock(0xFF00, nullptr), 0);
    EXPECT_THAT(device_->BlockControls(), ElementsAre(0xFF00u));
    const SimRecords records = sim_.Records();
    // Searched from the back, because the first write-block request on record is the one for
    // 0xFEFF with its data.
    auto control = std::find_if(records.received.rbegin(), records.received.rend(),
                                [](const SimFrame& f) { return f.type == PF_CMD_WRITE_BLOCK; });
    // The number 0xFF00 goes out low byte first, and the six bytes after it stay zero because no
    // data follows.
    EXPECT_THAT(control->payload, ElementsAre(0x00, 0xFF, 0, 0, 0, 0, 0, 0));

    // An empty block and no block are different things: a record of size 0 stores an empty block,
    // whereas a null pointer means a control number. Number 4 is not one, so the null pointer
    // gives -1 there.
    const PF_BlockData empty{nullptr, 0};
    EXPECT_EQ(commands_->WriteBlock(3, &empty), 0);
    EXPECT_TRUE(device_->Blocks().at(3).empty());
    EXPECT_EQ(commands_->WriteBlock(4, nullptr), -1);

    sim_.SetHandler(PF_CMD_WRITE_BLOCK, {});
    EXPECT_EQ(commands_->WriteBlock(0xFF01, nullptr), -1);
}

TEST_F(CommandsOverPty, ShellTextIsCutAndCreateErasesTheFirmware) {
    EXPECT_EQ(commands_->Shell("swdbgout usb"), 1);
    // Shell returns 1 once the text is sent and does not wait for an answer, so the test has to
    // wait until the device has counted the request.
    ASSERT_TRUE(sim_.WaitUntil(
        [](const SimRecords& r) { return r.CountReceived(PF_CMD_SHELL) == 1; }, 1000ms));
    const SimRecords records = sim_.Records();
    const SimFrame& shell = records.received.back();
    // The host adds a line feed, a carriage return and a terminating zero to the text, in this
    // order.
    const std::string expected = std::string("swdbgout usb\n\r") + '\0';
    EXPECT_EQ(std::string(shell.payload.begin(), shell.payload.end()), expected);

    device_->AddObject(Named(0xE3, "firmware"), {1});
    device_->AddObject(Named(0x42, "settings"), {2});
    // The 200 characters are cut to 128; the list of texts below shows what is left of them.
    EXPECT_EQ(commands_->Shell(std::string(200, 'x').c_str()), 1);
    EXPECT_EQ(commands_->Shell("create"), 1);
    ASSERT_TRUE(sim_.WaitUntil(
        [](const SimRecords& r) { return r.CountReceived(PF_CMD_SHELL) == 3; }, 1000ms));
    EXPECT_THAT(device_->ShellTexts(),
                ElementsAre("swdbgout usb", std::string(128, 'x'), "create"));
    const auto objects = device_->Objects();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects.begin()->second.record.Name(), "settings");
}

TEST_F(CommandsOverPty, CodeOnlyCommandsAreSentAnd88WaitsForBothAnswers) {
    WaitOutSilences();
    commands_->Command84();
    commands_->Command90();
    commands_->CommandA3();
    // Command88 comes last on purpose. It waits for its answers, and requests arrive in the order
    // they were sent, so its success means the three commands before it, which wait for nothing,
    // have arrived and can be counted.
    EXPECT_EQ(commands_->Command88(), 0);
    const SimRecords records = sim_.Records();
    for (uint8_t code : {PF_CMD_84, PF_CMD_90, PF_CMD_A3, PF_CMD_88}) {
        EXPECT_EQ(records.CountReceived(code), 1u) << int(code);
    }
    sim_.SetHandler(PF_FRAME_GO_ON, {});
    EXPECT_EQ(commands_->Command88(), -1);
}

TEST_F(CommandsOverPty, EveryWaitingCommandFailsAgainstASilentOrGarblingDevice) {
    // The device holds an object, a block and a note, so that the commands for them would succeed
    // on a working link. Their failure then comes from the silence or the bad frames and not from
    // missing data.
    const uint16_t object = device_->AddObject(Named(0x42, "x"), {1, 2, 3});
    device_->SetBlock(1, {1});
    device_->SetNoteData({1});
    LinkTiming linkTiming = FastLinkTiming();
    // Sixteen commands run against two kinds of fault, 32 failing calls in all. Waits of 60 ms
    // keep the whole run short.
    linkTiming.linkQuery = linkTiming.bulkReply = 60ms;
    link_->SetTiming(linkTiming);
    CommandTiming timing = FastCommandTiming();
    timing.getInfoReply = timing.getStateReply = timing.noteAck = timing.command88Ack =
        timing.deleteAck = timing.writeObjectAck = timing.readObjectAck = timing.findReply =
            timing.imageHeader = timing.uploadAck = timing.softRestartAck = timing.readBlockAck =
                timing.writeBlockControlAck = timing.writeBlockAck = 60ms;
    commands_->SetTiming(timing);

    const uint8_t byte = 7;
    const PF_BlockData block{&byte, 1};
    // Each function runs one command and returns true if it gave its own failure value, which
    // differs between commands: null, an empty result, -1 or, for the note, -10000.
    struct Case {
        const char* name;
        std::function<bool(CPraxoCommands&)> fails;
    };
    const Case cases[] = {
        {"info", [](auto& c) { return c.GetInfo() == nullptr; }},
        {"state", [](auto& c) { return c.GetState() == nullptr; }},
        {"note",
         [](auto& c) {
             PF_NoteDataHeader h;
             return c.GetNoteData(0, &h) == -10000;
         }},
        {"88", [](auto& c) { return c.Command88() == -1; }},
        {"delete", [&](auto& c) { return c.DeleteObject(object) == -1; }},
        {"write",
         [&](auto& c) {
             PF_BinObject r = Named(0x42, "w");
             r.ulSize = r.ulUncompressedSize = 1;
             return c.PrepareAndWriteObject(r, &byte) == -1;
         }},
        {"record", [&](auto& c) { return c.ReadObjectRecord(object) == nullptr; }},
        {"read", [&](auto& c) { return !c.ReadObjectData(object); }},
        {"find",
         [](auto& c) {
             uint16_t n;
             return c.FindFirst(&n, PF_BinObject()) == -1;
         }},
        {"image", [](auto& c) { return c.GetImage(nullptr) == nullptr; }},
        {"upload", [](auto& c) { return c.UploadText("t") == -1; }},
        {"restart", [](auto& c) { return c.SoftRestart() == -1; }},
        {"read block",
         [](auto& c) {
             PF_BlockRecord r;
             r.number = 1;
             return c.ReadBlock(&r) == -1;
         }},
        {"write block", [&](auto& c) { return c.WriteBlock(1, &block) == -1; }},
        {"block control", [](auto& c) { return c.WriteBlock(0xFF00, nullptr) == -1; }},
        {"link query", [](auto& c) { return c.LinkQuery() == -1; }},
    };
    for (const bool garble : {false, true}) {
        for (const Case& c : cases) {
            // Faults left over from the case before would mix with the new ones. The count of 1000
            // is set high so that it does not run out within a command.
            sim_.Faults().Clear();
            if (garble) {
                sim_.Faults().BadCrc(1000);
            } else {
                sim_.Faults().DropRequests(1000);
            }
            EXPECT_TRUE(c.fails(*commands_))
                << c.name << (garble ? " against bad frames" : " against silence");
        }
    }
    // With bad frames the delete and write requests do reach the device, but the host never
    // accepts the ACK and so sends no go-on. The object must still be there, and the one called
    // "w" must not have been added.
    EXPECT_EQ(device_->Objects().size(), 1u);
}

TEST_F(CommandsOverPty, LinkQueryReportsOnlyWhetherTheDeviceAnswered) {
    WaitOutSilences();
    EXPECT_EQ(commands_->LinkQuery(), 0);
    // One dropped query is enough for -1, so the host does not ask a silent device a second time.
    sim_.Faults().DropRequests(1);
    EXPECT_EQ(commands_->LinkQuery(), -1);
}

}  // namespace
