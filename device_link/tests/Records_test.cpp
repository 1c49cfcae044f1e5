/*
 * Pins the byte layout of the device records and the text form of a serial number. Each record is
 * filled, encoded to a byte array, checked at chosen offsets and decoded again, so a moved or
 * resized field fails here. Integers go out low byte first. The name fields get extra cases, since
 * a name may fill its field or be too long for it. The tests share no state and can run in any
 * order.
 */
#include "device_link/Records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

TEST(Records, DeviceInfoFieldsSitAtTheirOffsets) {
    PF_DeviceInfo info;
    info.ulDevID = 0x11223344;
    info.devClass = 7;
    // Eight bytes are the seven characters and their terminator, which is where Name() stops.
    std::memcpy(info.strName.data(), "NVX-200", 8);
    info.ulHardwareVersion = 0x01020304;
    info.ulSoftwareVersion = 0x0A0B0C0D;
    // The top byte holds the series and the low 24 bits the number. The field takes bytes 45 to
    // 48, so the series 12 shows up at w[48].
    info.ulSerialNum = (12u << 24) | 345678u;
    const auto w = info.Encode();
    EXPECT_EQ(w[0], 0x44);
    EXPECT_EQ(w[3], 0x11);
    EXPECT_EQ(w[4], 7);
    EXPECT_EQ(w[5], 'N');
    EXPECT_EQ(w[37], 0x04);
    EXPECT_EQ(w[41], 0x0D);
    EXPECT_EQ(w[48], 12);
    const auto back = PF_DeviceInfo::Decode(w);
    EXPECT_EQ(back.Name(), "NVX-200");
    EXPECT_EQ(back.ulSerialNum, info.ulSerialNum);
}

TEST(Records, NameWithoutTerminatorStopsAtTheField) {
    PF_DeviceInfo::Wire w{};
    std::fill(w.begin() + 5, w.begin() + 37, 'A');
    // Byte 37 is the first one after the 32-byte name. A decoder that searched on for a terminator
    // would return this B as a 33rd character.
    w[37] = 'B';
    EXPECT_EQ(PF_DeviceInfo::Decode(w).Name(), std::string(32, 'A'));
}

TEST(Records, BinObjectRoundTripsEveryField) {
    PF_BinObject o;
    o.Type = 0xE3;
    o.SetName(std::string(40, 'n'));
    o.ulVersion = 1;
    o.ulAddress = 2;
    o.ulSize = 3;
    o.ulUncompressedSize = 4;
    o.ulAllocSize = 5;
    o.ulFlags = 0x80000003;
    o.ulCRC32 = 0xCBF43926;
    const auto w = o.Encode();
    EXPECT_EQ(w[0], 0xE3);
    EXPECT_EQ(w[32], 0) << "a long name is cut and stays terminated";
    EXPECT_EQ(w[41], 3);
    EXPECT_EQ(w[56], 0x80);
    EXPECT_EQ(w[57], 0x26);
    const auto back = PF_BinObject::Decode(w);
    EXPECT_EQ(back.Name(), std::string(31, 'n'));
    // Comparing the encoded bytes covers the fields that have no check of their own, such as
    // ulAddress and ulAllocSize.
    EXPECT_EQ(back.Encode(), w);
}

TEST(Records, SmallRecordsRoundTrip) {
    PF_DeviceState s;
    s.usScanCount = 0x1234;
    s.scanError = -2;
    s.ulFlags = 0xDEADBEEF;
    EXPECT_EQ(PF_DeviceState::Decode(s.Encode()).Encode(), s.Encode());
    EXPECT_EQ(s.Encode()[6], 0xFE);

    PF_ImageHeader h;
    h.planes = 3;
    h.width = 640;
    h.height = 480;
    // This is 3 x 640 x 480 and needs more than 16 bits; a size cut to two bytes would come back
    // as 4096.
    h.transferSize = 921600;
    h.flags = PF_ImageHeader::kFlagCompressed;
    const auto hw = h.Encode();
    EXPECT_EQ(hw[11], 0x80);
    EXPECT_EQ(hw[19], 1);
    EXPECT_EQ(PF_ImageHeader::Decode(hw).transferSize, 921600u);

    PF_BlockRecord b;
    b.number = 0xFF00;
    b.size = 77;
    EXPECT_EQ(PF_BlockRecord::Decode(b.Encode()).size, 77u);

    PF_NoteDataHeader n;
    n.size = 1000;
    EXPECT_EQ(PF_NoteDataHeader::Decode(n.Encode()).size, 1000u);
}

// The series is padded to three digits and the number to eight. All bits set give the largest
// values, 255 and 16777215, which still fit. An empty name takes its dash with it.
TEST(Records, DeviceSerialTextPadsSeriesAndNumberAndDropsAnEmptyName) {
    const struct {
        const char* name;
        uint32_t serial;
        const char* text;
    } cases[] = {
        {"V615K1", (12u << 24) | 500, "V615K1-012-00000500"},
        {"", (12u << 24) | 500, "012-00000500"},
        {"", 1, "000-00000001"},
        {"NVX", 0xFFFFFFFFu, "NVX-255-16777215"},
    };
    for (const auto& c : cases) EXPECT_EQ(DeviceSerialText(c.name, c.serial), c.text);

    PF_DeviceInfo info;
    info.strName.fill('Z');  // a full field without a terminator
    info.ulSerialNum = (3u << 24) | 42;
    std::string serial(32, 'Z');
    serial += "-003-00000042";
    EXPECT_EQ(info.SerialText(), serial);
}
