/*
 * Pins the exact text of the XML notices that the builders produce, and the values that the
 * request readers take out of incoming XML. The builder tests fill plain records and compare the
 * finished strings, then one device notice is fed back through TinyXML to show that escaped text
 * survives the trip. The reader tests go the other way, from request text to root name, id, file
 * name and uin, with broken input giving empty or zero results.
 */
#include "shared_messages/Notifications.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <map>

using namespace Zuv::Service;

namespace {

// The texts the utility's tests and parsers expect, byte for byte.
TEST(NotificationsTest, EveryBuilderPrintsItsFixedForm) {
    client_device_info device;
    device.id = 5;
    device.connect = 2;
    device.updates = 0;
    device.type = L"NVX";
    device.name = L"NVX-001-00000042";
    // The two categories print as different numbers: kCategoryDevice as 1, which is also the
    // default, and kCategoryServer as 0.
    const error_info deviceError(7, kCategoryDevice, L"Устройство не отвечает");
    // The quotes matter: in the message notice a value that holds a double quote is put between
    // apostrophes, as TinyXML's printer does, while the quotes inside it are still escaped.
    const error_info serverError(404, kCategoryServer, L"Not \"found\"");

    fw_check_outcome outcome;
    outcome.state = 0;
    outcome.message = L"Доступно обновление прошивок!";
    outcome.allow_scanning = true;
    outcome.attribute_name = "Отсутствует";

    // Kind 1 selects get_scan_from_device, while the row with kind 0 gives upload_scan_to_server.
    // The largest 32-bit unsigned number and a negative result make the row fail if either is
    // printed with the wrong signedness.
    scan_progress collected;
    collected.kind = 1;
    collected.number = 4294967295u;
    collected.result = -1;

    struct Case {
        const char* name;
        std::string built;
        std::string expected;
    };
    // Two layouts are fixed here. Notices such as devremove end in a line break;
    // check_update_time, offline_update, the scan notices and add_other_device do not, and they
    // keep double quotes as the delimiter even around a value with quotes inside. For
    // check_update_time a time of 0 leaves its attribute out, but -5 is printed, so only zero
    // means unset. The error id 4000000000 is above 2147483647 and would turn negative in a signed
    // 32-bit field.
    const std::vector<Case> cases = {
        {"devremove", BuildDevRemoveNotice(3), "<devremove id=\"3\" />\n"},
        {"devarrival", BuildDevArrivalNotice(4, L"COM4"),
         "<devarrival id=\"4\" connect=\"1\" updates=\"2\" type=\"\" name=\"COM4\" msgtype=\"0\" "
         "message=\"\" />\n"},
        {"deviceinfo with error", BuildDeviceInfoNotice(device, deviceError),
         "<deviceinfo id=\"5\" connect=\"2\" updates=\"0\" type=\"NVX\" name=\"NVX-001-00000042\" "
         "msgtype=\"0\" "
         "message=\"\" category=\"1\" error_description=\"Устройство не отвечает\" error_id=\"7\" "
         "/>\n"},
        {"deviceinfo default error", BuildDeviceInfoNotice(device),
         "<deviceinfo id=\"5\" connect=\"2\" updates=\"0\" type=\"NVX\" name=\"NVX-001-00000042\" "
         "msgtype=\"0\" "
         "message=\"\" category=\"1\" error_description=\"\" error_id=\"0\" />\n"},
        {"information message", BuildInfoMessageNotice(L"Дата и время установлены"),
         "<message msgtype=\"0\" message=\"Дата и время установлены\" />\n"},
        {"error message with a quote", BuildErrorMessageNotice(L"say \"hi\" & 'bye'"),
         "<message msgtype=\"2\" message='say &quot;hi&quot; &amp; &apos;bye&apos;' category=\"1\" "
         "error_description=\"\" error_id=\"0\" />\n"},
        {"error message with CR LF and control bytes",
         BuildErrorMessageNotice(L"a\r\nb\t\x01<c>", serverError),
         "<message msgtype=\"2\" message=\"a&#x0D;&#x0A;b&#x09;&#x01;&lt;c&gt;\" category=\"0\" "
         "error_description='Not &quot;found&quot;' error_id=\"404\" />\n"},
        // Text that looks like a reference is escaped too, so that it reads back as written.
        {"reference-like text", BuildInfoMessageNotice(L"&#xA9; &amp"),
         "<message msgtype=\"0\" message=\"&amp;#xA9; &amp;amp\" />\n"},
        {"hasfwupdate begin", BuildHasFwUpdateBeginNotice(3),
         "<hasfwupdate id=\"3\" phase=\"begin\" />\n"},
        {"hasfwupdate end", BuildHasFwUpdateEndNotice(3, outcome),
         "<hasfwupdate id=\"3\" phase=\"end\" state=\"0\" msgtype=\"0\" message=\"Доступно "
         "обновление прошивок!\" "
         "allowScanning=\"1\" attributeName=\"Отсутствует\" category=\"1\" error_description=\"\" "
         "error_id=\"0\" />\n"},
        {"taskprocess",
         BuildTaskProcessNotice(12, "updatefw", "inprogress", 0, L"Запись", {}, 1.0 / 3),
         "<taskprocess id=\"12\" taskname=\"updatefw\" phase=\"inprogress\" msgtype=\"0\" "
         "message=\"Запись\" "
         "progress=\"0.333333\" category=\"1\" error_description=\"\" error_id=\"0\" />\n"},
        {"taskprocess with a large error id",
         BuildTaskProcessNotice(12, "downloadfw", "end", 2, L"",
                                error_info(4000000000u, kCategoryServer, L""), 1),
         "<taskprocess id=\"12\" taskname=\"downloadfw\" phase=\"end\" msgtype=\"2\" message=\"\" "
         "progress=\"1\" "
         "category=\"0\" error_description=\"\" error_id=\"4000000000\" />\n"},
        {"check_update_time both", BuildCheckUpdateTimeNotice(1700000000, 1700086400),
         "<check_update_time last=\"1700000000\" next=\"1700086400\" />"},
        {"check_update_time next only", BuildCheckUpdateTimeNotice(0, -5),
         "<check_update_time next=\"-5\" />"},
        {"check_update_time none", BuildCheckUpdateTimeNotice(0, 0), "<check_update_time />"},
        {"offline_update",
         BuildOfflineUpdateNotice({2, 5, error_info(404, kCategoryServer, L"нет \"связи\"")}),
         "<offline_update number=\"2\" total=\"5\" category=\"0\" error_description=\"нет "
         "&quot;связи&quot;\" "
         "error_id=\"404\"  />"},
        {"upload scan", BuildScanProgressNotice({0, 3, 0, {}}),
         "<upload_scan_to_server number=\"3\" result=\"0\" category=\"1\" error_description=\"\" "
         "error_id=\"0\"  />"},
        {"collect scan", BuildScanProgressNotice(collected),
         "<get_scan_from_device number=\"4294967295\" result=\"-1\" category=\"1\" "
         "error_description=\"\" "
         "error_id=\"0\"  />"},
        {"add_other_device true", BuildAddOtherDeviceNotice({true, {}}),
         "<add_other_device result=\"true\" category=\"1\" error_description=\"\" error_id=\"0\"  "
         "/>"},
        {"add_other_device false",
         BuildAddOtherDeviceNotice({false, error_info(500, kCategoryServer, L"a\nb")}),
         "<add_other_device result=\"false\" category=\"0\" error_description=\"a&#x0A;b\" "
         "error_id=\"500\"  />"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.built, c.expected) << c.name;
}

// A default stream keeps six significant digits, drops trailing zeros and changes to exponent form
// for small values, so 12.345678 becomes 12.3457 and 1e-7 becomes 1e-07. A fixed number of
// decimals would break these rows.
TEST(NotificationsTest, ProgressIsPrintedInTheStreamsDefaultFormat) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "0"},       {0.5, "0.5"}, {1, "1"}, {1.0 / 3, "0.333333"}, {12.345678, "12.3457"},
        {1e-7, "1e-07"}};
    for (const auto& [progress, text] : cases) {
        const std::string notice =
            BuildTaskProcessNotice(1, "updatefw", "inprogress", 0, L"", {}, progress);
        // The closing quote belongs to the search text: without it the expected 0 would also match
        // 0.5.
        EXPECT_NE(notice.find("progress=\"" + text + "\""), std::string::npos) << notice;
    }
}

// The error part can be delivered as a map or as text, and both must agree. ToAttributeMap adds to
// the map it is given and leaves foreign keys alone, as the entry named other shows.
TEST(NotificationsTest, ErrorPartGivesItsAttributesInNameOrder) {
    const error_info error(9, 3, L"Ошибка");
    std::map<std::string, std::string> attributes{{"other", "kept"}};
    error.ToAttributeMap(attributes);
    EXPECT_EQ(attributes, (std::map<std::string, std::string>{{"category", "3"},
                                                              {"error_description", "Ошибка"},
                                                              {"error_id", "9"},
                                                              {"other", "kept"}}));
    // The text ends with a space. A notice that puts its own space and slash after it therefore
    // shows two spaces, as in the offline_update row.
    EXPECT_EQ(error.ToAttributeText(),
              "category=\"3\" error_description=\"Ошибка\" error_id=\"9\" ");
    error.SetAttributes(nullptr);  // does nothing

    const error_info defaults;
    EXPECT_EQ(defaults.ToAttributeText(), "category=\"1\" error_description=\"\" error_id=\"0\" ");
    EXPECT_EQ(error_info(kCategoryServer, L"x").error_id, 0u);
}

TEST(NotificationsTest, TheUtilityReadsBackWhatWasSent) {
    client_device_info device;
    device.id = 7;
    device.name = L"Кассир \"1\"";
    // Holds a line break and text that only looks like a character reference. The reader must
    // return the reference as six characters and not as the letter A, which works only if the
    // builder escaped the ampersand.
    device.message = L"line1\r\nline2 &#x41;";
    TiXmlDocument document;
    document.Parse(BuildDeviceInfoNotice(device, error_info(1, 0, L"сбой")).c_str(), nullptr,
                   TIXML_ENCODING_UTF8);
    ASSERT_FALSE(document.Error()) << document.ErrorDesc();
    const TiXmlElement* root = document.RootElement();
    EXPECT_STREQ(root->Attribute("name"), "Кассир \"1\"");
    EXPECT_STREQ(root->Attribute("message"), "line1\r\nline2 &#x41;");
    EXPECT_STREQ(root->Attribute("error_description"), "сбой");
}

struct RequestCase {
    const char* request;
    std::string root;
    int id;
    std::string fileName;
};

TEST(RequestReadersTest, ReadRootIdAndFileName) {
    // An id that is missing or not a number reads as 0, so a caller cannot tell either from a real
    // 0. The root name keeps its letter case. In the unclosed request the id 5 stands before the
    // break, yet it is not returned.
    const std::vector<RequestCase> cases = {
        {"<updatefw id=\"12\"/>", "updatefw", 12, ""},
        {"<UpdateFw/>", "UpdateFw", 0, ""},
        {"<log_ctl_on id=\"-3\"/>", "log_ctl_on", -3, ""},
        {"<updatefw id=\"x\"/>", "updatefw", 0, ""},
        {"<blacklist id=\"4\" filename=\"/home/u/Кассир.blist\"/>", "blacklist", 4,
         "/home/u/Кассир.blist"},
        {"plain text", "", 0, ""},
        {"", "", 0, ""},
        {"<unclosed id=\"5\"", "", 0, ""},
    };
    for (const auto& c : cases) {
        TiXmlDocument document;
        // The readers must cope with a document whose parse failed, so the error state is not
        // tested before they are called.
        document.Parse(c.request);
        EXPECT_EQ(GetRootName(document), c.root) << c.request;
        EXPECT_EQ(GetIdAttribute(document), c.id) << c.request;
        EXPECT_EQ(GetFileNameAttribute(document), c.fileName) << c.request;
    }
    TiXmlDocument document;
    document.Parse("<blacklist filename=\"Кассир.blist\"/>");
    EXPECT_EQ(GetFileNameAttributeW(document), L"Кассир.blist");
}

TEST(RequestReadersTest, ReadUinFromTheRequestText) {
    using namespace std::string_literals;
    // The byte E6 opens a three-byte UTF-8 sequence. One row ends right after it, so a decoder
    // that goes by the announced length would step past the end. The s suffix in the last row
    // keeps the text beyond the zero byte, which a plain C string would lose.
    const std::vector<std::pair<std::string, std::wstring>> cases = {
        {"<prepare_offline_update uin=\"NVX-001-00000042\"/>", L"NVX-001-00000042"},
        {"<prepare_offline_update uin=\"Кассир-001-00000001\"/>", L"Кассир-001-00000001"},
        {"<prepare_offline_update/>", L""},
        {"<prepare_offline_update uin=\"broken", L""},
        {"no markup", L""},
        {"", L""},
        {"<prepare_offline_update uin=\"NVX\xE6", L""},
        {"<prepare_offline_update uin=\"NVX\xE6\0x\"/>"s, L""},
    };
    for (const auto& [request, uin] : cases) EXPECT_EQ(ReadUinAttribute(request), uin) << request;
}

}  // namespace
