// The utility's readers over the agent's real notification texts (made by the
// builders the agent uses) and over hand-made texts for the odd cases.
#include "shared_messages/NoticeReaders.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <vector>

#include "foundation/XmlDocument.h"
#include "shared_messages/Notifications.h"

using namespace Zuv::Service;

namespace {

// The result of the parse is dropped, so a refused text gives whatever document the parse leaves.
// The tests rely on this to run the readers over "not xml".
TiXmlDocument Parsed(const std::string& text) {
    TiXmlDocument document;
    ZR480::Utilities::ParseXmlDocument(document, text);
    return document;
}

TEST(NoticeReaders, DeviceRecordsOfTheAgentsTexts) {
    client_device_info info;
    info.id = 5;
    info.connect = 2;
    info.updates = 0;
    info.type = L"V615K1";
    info.name = L"NVX-001-00000042";
    info.msgtype = 2;
    info.message = L"Устройство \"занято\"";
    // The error text goes into the notice but has no place in the record: the message expected
    // below is the device's own, with its quotes back in place after escaping.
    const device_record record =
        ReadDeviceRecord(Parsed(BuildDeviceInfoNotice(info, error_info(1, L"Нет связи"))));
    EXPECT_EQ(record, (device_record{5, 2, 0, L"V615K1", L"NVX-001-00000042", 2, info.message}));

    const device_record arrival = ReadDeviceRecord(Parsed(BuildDevArrivalNotice(9, L"COM9")));
    EXPECT_EQ(arrival, (device_record{9, 1, 2, L"", L"COM9", 0, L""}));

    // The list the agent answers to getalldevinfo: the id 0 element is left
    // out, the rest keep their order; a missing "updates" stays 2.
    client_device_info second = info;
    second.id = 3;
    client_device_info zero = info;
    // Same content as the first device apart from the id, so the id alone can be the reason why it
    // is left out.
    zero.id = 0;
    const std::string list = "<result>" + BuildDeviceInfoNotice(info) +
                             BuildDeviceInfoNotice(zero) + BuildDeviceInfoNotice(second) +
                             "<deviceinfo id=\"8\" connect=\"1\" /></result>";
    // One stale record goes in, so the count of three also shows that the reader replaces the
    // vector's content and does not append to it.
    std::vector<device_record> records{device_record{}};
    ReadDeviceRecords(Parsed(list), records);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].id, 5);
    EXPECT_EQ(records[1].id, 3);
    EXPECT_EQ(records[2], (device_record{8, 1, 2, L"", L"", 0, L""}));

    // The vector still holds the three records from above, so an empty list must clear it and not
    // leave it as it was.
    ReadDeviceRecords(Parsed("<result></result>"), records);
    EXPECT_TRUE(records.empty());
    ReadDeviceRecords(Parsed("not xml"), records);
    EXPECT_TRUE(records.empty());
}

TEST(NoticeReaders, NumbersAreWholeDecimalsOrZero) {
    struct Case {
        const char* value;
        int asInt;
        std::int64_t asInt64;
    };
    // The whole value has to be a number that fits the type; "12abc" and " 5" give 0, not their
    // digits. 4294967296 is 2 to the power of 32, too large for an int but not for 64 bits, so
    // only there do the two readers differ. The row of twenty nines is too large for both.
    const std::vector<Case> cases = {
        {"42", 42, 42},
        {"-7", -7, -7},
        {"+3", 3, 3},
        {"", 0, 0},
        {"12abc", 0, 0},
        {" 5", 0, 0},
        {"x", 0, 0},
        {"4294967296", 0, 4294967296},
        {"99999999999999999999", 0, 0},
    };
    for (const Case& c : cases) {
        const auto document = Parsed(std::string("<n v=\"") + c.value + "\" />");
        EXPECT_EQ(GetRootIntAttribute(document, "v"), c.asInt) << c.value;
        EXPECT_EQ(GetRootInt64Attribute(document, "v"), c.asInt64) << c.value;
        EXPECT_EQ(GetRootIntAttribute(document, "missing"), 0);
    }
    // A device element whose id is not a number keeps the default.
    EXPECT_EQ(ReadDeviceRecord(Parsed("<deviceinfo id=\"z\" updates=\"1x\" />")).updates, 2);

    // The notice prints a third with six decimals, so the reader gets 0.333333 back. The
    // comparison allows only a few units in the last place, and the exact third would fail it.
    const auto progress =
        Parsed(BuildTaskProcessNotice(4, "updatefw", "inprogress", 0, L"", {}, 1.0 / 3));
    EXPECT_DOUBLE_EQ(GetRootDoubleAttribute(progress, "progress"), 0.333333);
    EXPECT_EQ(GetRootDoubleAttribute(progress, "missing"), 0.0);
    EXPECT_EQ(GetRootDoubleAttribute(Parsed("<t progress=\"half\" />"), "progress"), 0.0);
}

TEST(NoticeReaders, BooleansFromDigitsOrTheWordTrue) {
    struct Case {
        const char* text;
        bool expected;
    };
    // Digits count by their value, so "007" is true and "0" is false. The word is matched
    // case-sensitively, which makes "TRUE" false, and an empty or missing attribute is false as
    // well.
    const std::vector<Case> cases = {
        {"<n allowScanning=\"1\" />", true},     {"<n allowScanning=\"0\" />", false},
        {"<n allowScanning=\"007\" />", true},   {"<n allowScanning=\"true\" />", true},
        {"<n allowScanning=\"TRUE\" />", false}, {"<n allowScanning=\"yes\" />", false},
        {"<n allowScanning=\"\" />", false},     {"<n />", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetRootBoolAttribute(Parsed(c.text), "allowScanning"), c.expected) << c.text;
    // The agent's own texts.
    EXPECT_TRUE(GetRootBoolAttribute(Parsed(BuildAddOtherDeviceNotice({true, {}})), "result"));
    EXPECT_FALSE(GetRootBoolAttribute(Parsed(BuildAddOtherDeviceNotice({false, {}})), "result"));
}

TEST(NoticeReaders, TextsAndNamesOfTheRoot) {
    // The message holds an ampersand and angle brackets, so reading it back unchanged needs the
    // builder's escaping and the parser's decoding to match. The code 17 and the text of
    // error_info arrive as attributes of their own.
    const auto document = Parsed(
        BuildErrorMessageNotice(L"Ошибка & <сбой>", error_info(17, 0, L"Сервер недоступен")));
    EXPECT_EQ(GetRootName(document), "message");
    EXPECT_EQ(GetRootAttributeW(document, "message"), L"Ошибка & <сбой>");
    EXPECT_EQ(GetRootAttributeW(document, "error_description"), L"Сервер недоступен");
    EXPECT_EQ(GetRootIntAttribute(document, "error_id"), 17);
    EXPECT_EQ(GetRootAttribute(document, "missing"), "");

    // One document serves all three parses. After two refused texts the third must still succeed,
    // which shows that an earlier failure does not stick to the document.
    TiXmlDocument broken;
    EXPECT_FALSE(ZR480::Utilities::ParseXmlDocument(broken, "<message msgtype=\"2\""));
    EXPECT_EQ(GetRootName(broken), "");
    EXPECT_FALSE(ZR480::Utilities::ParseXmlDocument(broken, ""));
    EXPECT_TRUE(
        ZR480::Utilities::ParseXmlDocument(broken, BuildCheckUpdateTimeNotice(0, 1700000000)));
    // The builder takes the last check first and the next one second; reading both back would
    // reveal a swap.
    EXPECT_EQ(GetRootInt64Attribute(broken, "next"), 1700000000);
    EXPECT_EQ(GetRootInt64Attribute(broken, "last"), 0);
}

}  // namespace
