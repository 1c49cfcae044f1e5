// The log texts of the device records, against golden texts.
#include "agent/device/DeviceDumps.h"

#include <gtest/gtest.h>

using namespace Nvx::Hw;

// The values sit on the edges of the name tables: class 6 is named and 7 is not, object type 7 is
// named and 8 is not. Extending a table means moving its edge here.
TEST(DeviceNames, KnownAndUnknownValues) {
    EXPECT_STREQ(DeviceClassName(0), "bdcSingleDetector");
    EXPECT_STREQ(DeviceClassName(6), "bdcBatch8Tray");
    EXPECT_STREQ(DeviceClassName(7), "unknown");
    EXPECT_STREQ(ObjectTypeName(7), "bmtLoadableFirmware");
    EXPECT_STREQ(ObjectTypeName(8), "unknown");
    EXPECT_STREQ(ObjectTypeName(0xDF), "unknown");
    // Object types have a second named range that starts at 0xE0 and ends at 0xE5, with 255 named
    // on its own.
    EXPECT_STREQ(ObjectTypeName(0xE0), "bmtSDRAM_Object");
    EXPECT_STREQ(ObjectTypeName(0xE5), "bmtExtFile_Module");
    EXPECT_STREQ(ObjectTypeName(0xE6), "unknown");
    EXPECT_STREQ(ObjectTypeName(255), "bmtUndefined");
    EXPECT_STREQ(ScanStateName(4), "ss_transmitting");
    EXPECT_STREQ(ScanStateName(5), "unknown");
    EXPECT_STREQ(ScanStateName(-1), "unknown");
    // Scan error codes run downwards from zero, so 1 and -5 both fall outside the table.
    EXPECT_STREQ(ScanErrorName(-4), "bseFeedError");
    EXPECT_STREQ(ScanErrorName(1), "unknown");
    EXPECT_STREQ(ScanErrorName(-5), "unknown");
    EXPECT_STREQ(DetectionErrorName(-2), "breFeed");
    EXPECT_STREQ(DetectionErrorName(-32768), "unknown");
}

TEST(ObjectVersionText, NoteBaseAndOtherTypes) {
    binary_object note;
    note.Type = 3;
    // For type 3 the upper 16 bits are the first number, the next byte the second and the lowest
    // byte the third, padded to three digits: 0x0001, 0x02, 0x05 give 1.2.005.
    note.ulVersion = 0x00010205;
    EXPECT_EQ(ObjectVersionText(note), "1.2.005");
    // Shows the full width of each part: 0x1234 is 4660, 0x56 is 86 and 0x78 is 120.
    note.ulVersion = 0x12345678;
    EXPECT_EQ(ObjectVersionText(note), "4660.86.120");
    binary_object firmware;
    firmware.Type = 2;
    // Other types split the word differently: the top byte 0x01 and the next byte 0x02 are the
    // first two numbers, and the last number has no padding.
    firmware.ulVersion = 0x01020003;
    EXPECT_EQ(ObjectVersionText(firmware), "1.2.3");
}

TEST(DeviceDumps, DeviceInfo) {
    device_info info;
    info.ulDevID = 42;
    info.devClass = 2;
    info.strName = "NVX";
    info.ulHardwareVersion = 3;
    info.ulSoftwareVersion = 0x01020003;
    // The top byte and the lower 24 bits are printed apart: 5 becomes 005 and 1234 becomes
    // 00001234, while the raw number shown is 5 * 16777216 + 1234 = 83887314.
    info.ulSerialNum = (5u << 24) | 1234;
    EXPECT_EQ(DumpDeviceInfo(info),
              "\tulDevID = 42;\r\n"
              "\tdevClass = bdcBatch1_5Tray;\r\n"
              "\tstrName = NVX;\r\n"
              "\tulHardwareVersion = 3;\r\n"
              "\tulSoftwareVersion = 16908291(1.2.3);\r\n"
              "\tulSerialNum = 83887314(NVX-005-00001234);");
}

TEST(DeviceDumps, ObjectAndListWithTheirTabs) {
    binary_object a;
    a.Type = 3;
    a.strName = "NOTES";
    a.ulVersion = 0x00010205;
    a.ulAddress = 1;
    a.ulSize = 2;
    a.ulUncompressedSize = 3;
    a.ulAllocSize = 4;
    // Flags and checksum have their top bit set, so a signed conversion in the dump would print
    // negative numbers and fail here.
    a.ulFlags = 2147483650u;
    a.ulCRC32 = 4294967295u;
    const std::string oneTab =
        "\tType = bmtNoteBase;\r\n"
        "\tstrName = NOTES;\r\n"
        "\tulVersion = 66053(1.2.005);\r\n"
        "\tulAddress = 1;\r\n"
        "\tulSize = 2;\r\n"
        "\tulUncompressedSize = 3;\r\n"
        "\tulAllocSize = 4;\r\n"
        "\tulFlags = 2147483650;\r\n"
        "\tulCRC32 = 4294967295;";
    EXPECT_EQ(DumpBinaryObject(a, 1), oneTab);

    binary_object b;
    b.Type = 9;
    b.strName = "X";
    // The list numbers its items from 1 and indents their fields by one more tab. Line breaks
    // stand between lines only, so the last field ends without one.
    const std::string list = DumpBinaryObjectList({a, b});
    EXPECT_EQ(list,
              "\tRegItem #1:\r\n"
              "\t\tType = bmtNoteBase;\r\n"
              "\t\tstrName = NOTES;\r\n"
              "\t\tulVersion = 66053(1.2.005);\r\n"
              "\t\tulAddress = 1;\r\n"
              "\t\tulSize = 2;\r\n"
              "\t\tulUncompressedSize = 3;\r\n"
              "\t\tulAllocSize = 4;\r\n"
              "\t\tulFlags = 2147483650;\r\n"
              "\t\tulCRC32 = 4294967295;\r\n"
              "\tRegItem #2:\r\n"
              "\t\tType = unknown;\r\n"
              "\t\tstrName = X;\r\n"
              "\t\tulVersion = 0(0.0.0);\r\n"
              "\t\tulAddress = 0;\r\n"
              "\t\tulSize = 0;\r\n"
              "\t\tulUncompressedSize = 0;\r\n"
              "\t\tulAllocSize = 0;\r\n"
              "\t\tulFlags = 0;\r\n"
              "\t\tulCRC32 = 0;");
    EXPECT_EQ(DumpBinaryObjectList({}), "");
}

TEST(DeviceDumps, DeviceStatus) {
    device_scan_state state;
    state.devClass = 1;
    state.usScanCount = 65535;
    // A value of 2 must print as true, so the dump may not compare with 1.
    state.bHasNewScan = 2;
    state.scanState = 2;
    state.scanError = -2;
    state.detectionError = -4;
    state.ulFlags = 16;
    EXPECT_EQ(DumpDeviceStatus(state),
              "\tdevClass = bdcBatch1Tray;\r\n"
              "\tusScanCount = 65535;\r\n"
              "\tbHasNewScan = true;\r\n"
              "\tscanState = ss_scanning;\r\n"
              "\tscanError = bseJamError;\r\n"
              "\tdetectionError = breDouble;\r\n"
              "\tulFlags = 16;");
}

TEST(DeviceDumps, DateTime) {
    SystemTime time;
    time.wYear = 2024;
    time.wMonth = 3;
    time.wDay = 5;
    time.wHour = 9;
    time.wMinute = 7;
    EXPECT_EQ(DumpDateTime(date_time_request::From(time)), "2024.03.05/09:07:00");
    // A three-digit year is padded to four places, which keeps the text at a fixed width.
    time.wYear = 987;
    time.wSecond = 59;
    EXPECT_EQ(DumpDateTime(date_time_request::From(time)), "0987.03.05/09:07:59");
}
