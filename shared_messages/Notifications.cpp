/*
 * Builds the agent's notices as one-element XML strings and picks single values out of parsed
 * requests. The builders up to the task progress one fill a TiXmlElement and give it to
 * PrintAsDocument, which takes it over and prints it; the last four join their text directly with
 * AttributePair and add no line feed. In both styles attributes appear in the order in which they
 * are set, so moving a line changes the printed bytes. The readers reach the root through RootOf,
 * which treats a failed parse like a document without a root.
 */
#include "shared_messages/Notifications.h"

#include <tinyxml.h>

#include <locale>
#include <sstream>

#include "foundation/TextUtils.h"
#include "foundation/XmlDocument.h"
#include "shared_messages/XmlText.h"

namespace Zuv::Service {

namespace {

using ZR480::Utilities::FromUtf8;
using ZR480::Utilities::ToUtf8;

// Prints the element as the only node of a fresh document: "<name attr="v" />"
// and a line feed.
std::string PrintAsDocument(TiXmlElement* element) {
    TiXmlDocument document;
    // The document now owns the element and deletes it on return. Callers must pass one made with
    // new and must not touch it afterwards.
    document.LinkEndChild(element);
    TiXmlPrinter printer;
    document.Accept(&printer);
    return printer.Str();
}

// The default format of an output stream: up to 6 significant digits, no trailing zeros.
std::string FormatProgress(double progress) {
    std::ostringstream out;
    // A global locale with a decimal comma would otherwise turn 0.5 into "0,5". With the default
    // precision 0.123456789 prints as 0.123457 and 1234567 as 1.23457e+06.
    out.imbue(std::locale::classic());
    out << progress;
    return out.str();
}

// The root element of a document that parsed without error.
const TiXmlElement* RootOf(const TiXmlDocument& document) {
    // The error state is tested first because a parse that broke off can leave a partly built tree
    // with a root in it.
    return document.Error() ? nullptr : document.RootElement();
}

}  // namespace

// Shared by "devarrival" and "deviceinfo", so both print the device row alike. Empty texts are
// still written, as in type="".
void WriteClientDeviceAttributes(TiXmlElement* element, const client_device_info& info) {
    if (!element) return;
    element->SetAttribute("id", info.id);
    element->SetAttribute("connect", info.connect);
    element->SetAttribute("updates", info.updates);
    element->SetAttribute("type", ToUtf8(info.type));
    element->SetAttribute("name", ToUtf8(info.name));
    element->SetAttribute("msgtype", info.msgtype);
    element->SetAttribute("message", ToUtf8(info.message));
}

// A new device is announced as being checked (connect 1) with no update known to be needed
// (updates 2). The port name stands in as the device name; type and message go out empty.
std::string BuildDevArrivalNotice(int deviceId, const std::wstring& portName) {
    client_device_info info;
    info.id = deviceId;
    info.connect = 1;
    info.updates = 2;
    info.name = portName;
    auto* element = new TiXmlElement("devarrival");
    WriteClientDeviceAttributes(element, info);
    return PrintAsDocument(element);
}

std::string BuildDevRemoveNotice(int deviceId) {
    auto* element = new TiXmlElement("devremove");
    element->SetAttribute("id", deviceId);
    return PrintAsDocument(element);
}

// The device row comes first and the error's attributes follow it.
std::string BuildDeviceInfoNotice(const client_device_info& info, const error_info& error) {
    auto* element = new TiXmlElement("deviceinfo");
    WriteClientDeviceAttributes(element, info);
    error.SetAttributes(element);
    return PrintAsDocument(element);
}

// Goes through the two-argument form with a default error_info, so the element is built in one
// place only.
std::string BuildDeviceInfoNotice(const client_device_info& info) {
    return BuildDeviceInfoNotice(info, {});
}

std::string BuildInfoMessageNotice(const std::wstring& message) {
    auto* element = new TiXmlElement("message");
    element->SetAttribute("msgtype", kMsgInformation);
    element->SetAttribute("message", ToUtf8(message));
    return PrintAsDocument(element);
}

// Unlike the information message, which has no error part at all, this one lets the error add its
// attributes after the text.
std::string BuildErrorMessageNotice(const std::wstring& message, const error_info& error) {
    auto* element = new TiXmlElement("message");
    element->SetAttribute("msgtype", kMsgError);
    element->SetAttribute("message", ToUtf8(message));
    error.SetAttributes(element);
    return PrintAsDocument(element);
}

std::string BuildErrorMessageNotice(const std::wstring& message) {
    return BuildErrorMessageNotice(message, {});
}

std::string BuildHasFwUpdateBeginNotice(int deviceId) {
    auto* element = new TiXmlElement("hasfwupdate");
    element->SetAttribute("id", deviceId);
    element->SetAttribute("phase", "begin");
    return PrintAsDocument(element);
}

// Shares its element name with the begin notice, so phase is what tells the two apart.
// allowScanning is printed as 1 or 0, not as a word.
std::string BuildHasFwUpdateEndNotice(int deviceId, const fw_check_outcome& outcome) {
    auto* element = new TiXmlElement("hasfwupdate");
    element->SetAttribute("id", deviceId);
    element->SetAttribute("phase", "end");
    element->SetAttribute("state", outcome.state);
    element->SetAttribute("msgtype", outcome.msgtype);
    element->SetAttribute("message", ToUtf8(outcome.message));
    element->SetAttribute("allowScanning", outcome.allow_scanning ? 1 : 0);
    element->SetAttribute("attributeName", outcome.attribute_name);
    outcome.error.SetAttributes(element);
    return PrintAsDocument(element);
}

std::string BuildTaskProcessNotice(int deviceId, const std::string& taskName,
                                   const std::string& phase, int msgtype,
                                   const std::wstring& message, const error_info& error,
                                   double progress) {
    auto* element = new TiXmlElement("taskprocess");
    element->SetAttribute("id", deviceId);
    element->SetAttribute("taskname", taskName);
    element->SetAttribute("phase", phase);
    element->SetAttribute("msgtype", msgtype);
    element->SetAttribute("message", ToUtf8(message));
    // Passed as finished text so that FormatProgress decides the digits and the decimal point. It
    // is printed before the error attributes although it is the last parameter.
    element->SetAttribute("progress", FormatProgress(progress));
    error.SetAttributes(element);
    return PrintAsDocument(element);
}

std::string BuildCheckUpdateTimeNotice(std::int64_t lastCheck, std::int64_t nextCheck) {
    std::string text = "<check_update_time ";
    // Each time is left out on its own. With both at 0 the result is exactly "<check_update_time
    // />".
    if (lastCheck != 0) text += AttributePair("last", std::to_string(lastCheck));
    if (nextCheck != 0) text += AttributePair("next", std::to_string(nextCheck));
    return text + "/>";
}

std::string BuildOfflineUpdateNotice(const offline_update_progress& progress) {
    return "<offline_update " + AttributePair("number", std::to_string(progress.number)) +
           AttributePair("total", std::to_string(progress.total)) +
           progress.error.ToAttributeText() + " />";
}

std::string BuildScanProgressNotice(const scan_progress& progress) {
    // Only kind 0 selects the upload element; 1, 7 or -1 all give get_scan_from_device.
    return std::string(progress.kind == 0 ? "<upload_scan_to_server " : "<get_scan_from_device ") +
           AttributePair("number", std::to_string(progress.number)) +
           AttributePair("result", std::to_string(progress.result)) +
           progress.error.ToAttributeText() + " />";
}

std::string BuildAddOtherDeviceNotice(const result_notice& notice) {
    return "<add_other_device " + AttributePair("result", notice.result ? "true" : "false") +
           notice.error.ToAttributeText() + " />";
}

std::string GetRootName(const TiXmlDocument& document) {
    const TiXmlElement* root = RootOf(document);
    return root ? root->ValueStr() : std::string();
}

int GetIdAttribute(const TiXmlDocument& document) {
    const TiXmlElement* root = RootOf(document);
    int id = 0;
    // A missing attribute and one that does not read as a number both end here, so callers cannot
    // tell them from a real id of 0.
    if (!root || root->QueryIntAttribute("id", &id) != TIXML_SUCCESS) return 0;
    return id;
}

std::string GetFileNameAttribute(const TiXmlDocument& document) {
    const TiXmlElement* root = RootOf(document);
    const char* value = root ? root->Attribute("filename") : nullptr;
    // Attribute answers null when the name is absent, and a std::string must not be built from
    // null. The copy also outlives the document's own buffer.
    return value ? value : "";
}

std::wstring GetFileNameAttributeW(const TiXmlDocument& document) {
    return FromUtf8(GetFileNameAttribute(document));
}

std::wstring ReadUinAttribute(const std::string& request) {
    TiXmlDocument document;
    // The call's result is not used; a refused text shows up as a null root in RootOf. The value
    // is converted before the local document, which owns its characters, goes away.
    ZR480::Utilities::ParseXmlDocument(document, request);
    const TiXmlElement* root = RootOf(document);
    const char* value = root ? root->Attribute("uin") : nullptr;
    return value ? FromUtf8(value) : std::wstring();
}

}  // namespace Zuv::Service
