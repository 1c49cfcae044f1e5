/*
 * Builds the command texts by joining strings, except for one that goes through the XML library's
 * printer. Numbers and wide texts become UTF-8 strings first and then pass through AttributePair,
 * while child elements pass through EscapeXmlText. The functions keep no state.
 */
#include "shared_messages/AgentRequests.h"

#include <tinyxml.h>

#include "foundation/TextUtils.h"
#include "shared_messages/XmlText.h"

namespace Zuv::Service {

namespace {

// "<name id="N" />"
std::string DeviceCommand(const char* name, int id) {
    // AttributePair ends its text with a blank, so id 7 gives name id="7" and then a blank before
    // the slash.
    return std::string("<") + name + " " + AttributePair("id", std::to_string(id)) + "/>";
}

std::string TextElement(const char* name, const std::string& text) {
    return std::string("\t<") + name + ">" + EscapeXmlText(text) + "</" + name + ">\r\n";
}

}  // namespace

std::string BuildUpdateFwRequest(int id) {
    TiXmlDocument document;
    auto* element = new TiXmlElement("updatefw");
    element->SetAttribute("id", id);
    // The document takes ownership of the element and deletes it, so it must not be freed here.
    document.LinkEndChild(element);
    TiXmlPrinter printer;
    document.Accept(&printer);
    return printer.Str();
}

std::string BuildForceUpdateFwRequest(int id) { return DeviceCommand("force_updatefw", id); }

std::string BuildSetDeviceDateTimeRequest(int id) {
    return DeviceCommand("set_device_date_time", id);
}

std::string BuildLogCtlRequest(int id, bool on) {
    return DeviceCommand(on ? "log_ctl_on" : "log_ctl_off", id);
}

std::string BuildBlacklistRequest(int id, const std::wstring& path) {
    return "<blacklist " + AttributePair("id", std::to_string(id)) +
           AttributePair("filename", ZR480::Utilities::ToUtf8(path)) + "/>";
}

std::string BuildPrepareOfflineUpdateRequest(const std::wstring& uin) {
    // The blank that ends the pair and the one in this literal make the two blanks of the fixed
    // text.
    return "<prepare_offline_update " + AttributePair("uin", ZR480::Utilities::ToUtf8(uin)) + " />";
}

std::string BuildAddOtherDeviceRequest(const std::string& model, const std::string& vendor,
                                       const std::string& serial) {
    return "<add_other_device>\r\n" + TextElement("model", model) + TextElement("vendor", vendor) +
           TextElement("serial", serial) + "</add_other_device>";
}

}  // namespace Zuv::Service
