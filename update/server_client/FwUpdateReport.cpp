// Text form of the firmware-update report.
#include "update/server_client/FwUpdateReport.h"

#include "shared_messages/XmlText.h"

namespace Zuv::Service {
namespace {

// Writes the report as text, one tab-indented element per line; each value goes through
// EscapeXmlText on its way in, while tag names are written as given and must already be valid XML
// names.
std::string Line(const char* tag, const std::string& value) {
    return std::string("\t<") + tag + ">" + EscapeXmlText(value) + "</" + tag + ">\r\n";
}

const char* BoolText(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string fw_update_report::ToXml() const {
    std::string xml = "<fw_update_report>\r\n";
    // An empty sp_id drops its element altogether; the other fields are written even when empty.
    if (!sp_id.empty()) xml += Line("sp_id", sp_id);
    xml += Line("model", model);
    xml += Line("vendor", vendor);
    xml += Line("device_id", device_id);
    xml += Line("nvx", BoolText(nvx));
    xml += Line("result", BoolText(result));
    xml += "</fw_update_report>";
    return xml;
}

}  // namespace Zuv::Service
