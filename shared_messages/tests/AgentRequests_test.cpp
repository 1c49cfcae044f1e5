// The utility's request texts, byte for byte, and the escaping that keeps a
// value from changing what a request says.
#include "shared_messages/AgentRequests.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <vector>

#include "shared_messages/Notifications.h"

using namespace Zuv::Service;

namespace {

TEST(AgentRequests, EveryRequestHasItsFixedText) {
    struct Case {
        std::string built;
        std::string expected;
    };
    // Blanks and line ends count too: updatefw alone ends with a line feed, prepare_offline_update
    // has two blanks before its slash, and add_other_device uses CR LF and tabs. The Cyrillic path
    // is spelled out in bytes to pin its conversion to UTF-8.
    const std::vector<Case> cases = {
        {BuildUpdateFwRequest(7), "<updatefw id=\"7\" />\n"},
        {BuildForceUpdateFwRequest(12), "<force_updatefw id=\"12\" />"},
        {BuildSetDeviceDateTimeRequest(3), "<set_device_date_time id=\"3\" />"},
        {BuildLogCtlRequest(4, true), "<log_ctl_on id=\"4\" />"},
        {BuildLogCtlRequest(4, false), "<log_ctl_off id=\"4\" />"},
        {BuildBlacklistRequest(5, L"/home/u/Чёрный список.blist"),
         "<blacklist id=\"5\" filename=\"/home/u/\xD0\xA7\xD1\x91\xD1\x80\xD0\xBD\xD1\x8B\xD0\xB9 "
         "\xD1\x81\xD0\xBF\xD0\xB8\xD1\x81\xD0\xBE\xD0\xBA.blist\" />"},
        {BuildPrepareOfflineUpdateRequest(L"NVX-001-00000042"),
         "<prepare_offline_update uin=\"NVX-001-00000042\"  />"},
        {BuildAddOtherDeviceRequest("CX 15", "Vendor", "A12345"),
         "<add_other_device>\r\n\t<model>CX 15</model>\r\n\t<vendor>Vendor</vendor>\r\n"
         "\t<serial>A12345</serial>\r\n</add_other_device>"},
        {kUpdateAllRequest, "<updateall/>"},
        {kCheckUpdateRequest, "<checkupdate/>"},
        {kGetAllDevInfoRequest, "<getalldevinfo/>"},
        {kGetOptionsRequest, "<getoptions/>"},
        {kSendScanDataRequest, "<send_scan_data/>"},
        {kStopLoadScanDataRequest, "<stop_load_scan_data/>"},
        {kQuitRequest, "<quit/>"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.built, c.expected);
}

// A value shaped to close the attribute and add another one stays one value:
// the agent reads the same id and the whole path back.
TEST(AgentRequests, ValuesCannotRetargetACommand) {
    // Written unescaped, this would end the filename after x and add a second id, 7, beside the
    // real 3.
    const std::wstring hostile = L"x\" id=\"7";
    TiXmlDocument blacklist;
    blacklist.Parse(BuildBlacklistRequest(3, hostile).c_str(), nullptr, TIXML_ENCODING_UTF8);
    EXPECT_EQ(GetIdAttribute(blacklist), 3);
    EXPECT_EQ(GetFileNameAttributeW(blacklist), hostile);

    // An unescaped quote would cut the UIN down to "A" and leave the rest as markup.
    const std::wstring uin = L"A\" <quit/>";
    EXPECT_EQ(ReadUinAttribute(BuildPrepareOfflineUpdateRequest(uin)), uin);

    TiXmlDocument other;
    // Unescaped, the model would close its own element and open a second one, so the root would
    // have more than the three children counted below.
    other.Parse(BuildAddOtherDeviceRequest("M</model><model>X", "V&W", "<S>").c_str(), nullptr,
                TIXML_ENCODING_UTF8);
    // A refused text may leave no root, and the loop below would then go through a null pointer.
    ASSERT_TRUE(other.RootElement());
    int children = 0;
    for (auto* child = other.RootElement()->FirstChildElement(); child;
         child = child->NextSiblingElement())
        ++children;
    EXPECT_EQ(children, 3);
    // GetText gives the entities decoded, so these compare with the values as they were passed in.
    EXPECT_STREQ(other.RootElement()->FirstChildElement("model")->GetText(), "M</model><model>X");
    EXPECT_STREQ(other.RootElement()->FirstChildElement("vendor")->GetText(), "V&W");
    EXPECT_STREQ(other.RootElement()->FirstChildElement("serial")->GetText(), "<S>");
}

}  // namespace
