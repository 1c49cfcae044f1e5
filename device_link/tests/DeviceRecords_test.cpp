// The device records' texts and their wire conversions.
#include "device_link/DeviceRecords.h"

#include <gtest/gtest.h>

#include <cstring>

using Nvx::Hw::binary_object;
using Nvx::Hw::device_info;

TEST(DeviceInfoText, UinAndSoftwareVersion) {
    struct Case {
        const char* name;
        uint32_t serial;
        const char* uin;
    };
    // The serial number's top byte prints as three digits and its low 24 bits as eight, so (5 <<
    // 24) | 1234 gives 005 and 00001234. All bits set gives the largest of both, 255 and 16777215.
    // An empty name also drops the hyphen that would follow it.
    const Case cases[] = {
        {"ABC", (5u << 24) | 1234, "ABC-005-00001234"},
        {"", (12u << 24) | 7, "012-00000007"},
        {"NVX", 0xFFFFFFFFu, "NVX-255-16777215"},
    };
    for (const Case& c : cases) {
        device_info info;
        info.strName = c.name;
        info.ulSerialNum = c.serial;
        EXPECT_EQ(info.GetSerialNumberText(), c.uin);
        EXPECT_EQ(info.GetSerialNumberTextW(), std::wstring(c.uin, c.uin + std::strlen(c.uin)));
    }
    device_info info;
    // The top byte is 1, the next 2, and the low 16 bits form a single number, 65535, rather than
    // two more parts.
    info.ulSoftwareVersion = 0x0102FFFF;
    EXPECT_EQ(info.GetSoftwareVersionText(), "1.2.65535");
}

TEST(DeviceInfoText, NameThatIsNotUtf8IsReadAsWindows1251) {
    struct Case {
        const char* what;
        const char* name;
        const wchar_t* wideName;
        const wchar_t* uin;
    };
    // The name is decoded as a whole. CD C2 cannot be UTF-8, because C2 is no continuation byte,
    // so all three bytes are read as Windows-1251. In the next case CD 98 alone would be a valid
    // UTF-8 pair, and it is the unfinished D5 at the end that makes the name fall back. The
    // undefined byte 0x98 then comes through as the character U+0098.
    const Case cases[] = {
        {"ASCII", "NVX", L"NVX", L"NVX-005-00001234"},
        {"UTF-8", "\xD0\x9D\xD0\x92\xD0\xA5", L"НВХ", L"НВХ-005-00001234"},
        {"Windows-1251", "\xCD\xC2\xD5", L"НВХ", L"НВХ-005-00001234"},
        {"Windows-1251 with its undefined byte", "\xCD\x98\xD5", L"Н\x98Х", L"Н\x98Х-005-00001234"},
        {"empty", "", L"", L"005-00001234"},
    };
    for (const Case& c : cases) {
        device_info info;
        info.strName = c.name;
        info.ulSerialNum = (5u << 24) | 1234;
        EXPECT_EQ(info.GetNameW(), c.wideName) << c.what;
        EXPECT_EQ(info.GetSerialNumberTextW(), c.uin) << c.what;
    }
}

TEST(DeviceInfoWire, ReadsFieldsAndPacksNameCutAt32Bytes) {
    device_info info;
    info.ulDevID = 0x11223344;
    info.devClass = 3;
    info.strName = std::string(40, 'N');
    info.ulHardwareVersion = 7;
    info.ulSoftwareVersion = 0x01020003;
    info.ulSerialNum = 0x05000010;
    const auto wire = info.ToDescriptor();
    // 4 bytes of ID, 1 of class, 32 of name and three 4-byte numbers make 49. The numbers go low
    // byte first, so the serial number 0x05000010 starts with 0x10 at 45 and ends with 0x05 at 48.
    ASSERT_EQ(wire.size(), 49u);
    EXPECT_EQ(wire[0], 0x44);
    EXPECT_EQ(wire[3], 0x11);
    EXPECT_EQ(wire[4], 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&wire[5]), 32), std::string(32, 'N'));
    // A name that fills its field has no terminating zero: the hardware version follows directly
    // at 37.
    EXPECT_EQ(wire[37], 7);
    EXPECT_EQ(wire[45], 0x10);
    EXPECT_EQ(wire[48], 0x05);

    const device_info back = device_info::FromWire(PF_DeviceInfo::Decode(wire));
    EXPECT_EQ(back.strName, std::string(32, 'N'));
    EXPECT_EQ(back.ulSerialNum, info.ulSerialNum);
    EXPECT_EQ(back.ulSoftwareVersion, info.ulSoftwareVersion);
}

TEST(BinaryObjectWire, DescriptorLayoutBothWays) {
    binary_object object;
    object.Type = 0xE4;
    object.strName = "MAIN";
    object.ulVersion = 1;
    object.ulAddress = 2;
    object.ulSize = 3;
    object.ulUncompressedSize = 4;
    object.ulAllocSize = 5;
    object.ulFlags = 0x80000003;
    object.ulCRC32 = 0xDEADBEEF;
    object.data = {1, 2, 3};
    const auto wire = object.ToDescriptor();
    // One byte of type, 32 of name and seven 4-byte numbers. The object's data is not part of the
    // descriptor, which is why it reads back empty below.
    ASSERT_EQ(wire.size(), 61u);
    EXPECT_EQ(wire[0], 0xE4);
    EXPECT_EQ(std::memcmp(&wire[1], "MAIN\0", 5), 0);
    // The five numbers were set to 1 to 5 in wire order, so a swapped pair shows up as a wrong low
    // byte at its offset.
    const size_t offsets[] = {33, 37, 41, 45, 49};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(wire[offsets[i]], i + 1) << offsets[i];
    EXPECT_EQ(wire[53], 0x03);
    EXPECT_EQ(wire[56], 0x80);
    EXPECT_EQ(wire[57], 0xEF);
    EXPECT_EQ(wire[60], 0xDE);

    const binary_object back = Nvx::Hw::ReadObjectDescriptor(wire.data());
    EXPECT_EQ(back.Type, 0xE4u);
    EXPECT_EQ(back.strName, "MAIN");
    EXPECT_EQ(back.ulFlags, 0x80000003u);
    EXPECT_EQ(back.ulCRC32, 0xDEADBEEFu);
    EXPECT_TRUE(back.data.empty());
}

TEST(BinaryObjectWire, NamesOfThirtyTwoBytesAndMore) {
    uint8_t wire[61] = {};
    std::memset(&wire[1], 'Z', 32);
    // With no zero within the 32 bytes, the reader has to stop at the field's width. Running on
    // would add this byte, the low one of the version, to the name.
    wire[33] = 9;  // the byte after the field is not part of the name
    EXPECT_EQ(Nvx::Hw::ReadObjectDescriptor(wire).strName, std::string(32, 'Z'));

    binary_object object;
    object.strName.assign(32, 'A');
    object.strName += "BCDEFGHI";
    const auto written = object.ToDescriptor();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&written[1]), 32), std::string(32, 'A'));
    // The ninth-from-last character, 'A', is the last to fit. A 'B' here would mean that the
    // 40-character name had spilled into the version, which is still 0 in a new record.
    EXPECT_EQ(written[33], 0);
}

TEST(BinaryObjectDefaults, NewRecordIsUndefinedAndEmpty) {
    binary_object object;
    EXPECT_EQ(object.Type, 255u);
    EXPECT_TRUE(object.strName.empty());
    EXPECT_EQ(object.ulSize, 0u);
    EXPECT_TRUE(object.data.empty());
}
