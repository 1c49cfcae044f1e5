/*
 * Joins the scan's time, its bytes as hex and the session's own XML into one upload text.
 */
#include "shared_messages/ScanDataXml.h"

#include <cstdio>

#include "foundation/HexUtils.h"

namespace Zuv::Service {

std::string BuildScanDataXml(const scan_data& scan, const session_data& session) {
    const platform::SystemTime& t = scan.timestamp;
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%u.%02u.%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth,
                  t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
    std::string xml = "<ScanData>\n\t<timestamp>";
    xml += stamp;
    xml += "</timestamp>\n\t<content>";
    xml += ZR480::Utilities::BytesToHex(scan.content, false);
    xml += "</content>\n";
    // The declaration is left out because XML allows one only at the very start of a document.
    xml += session.ToXml(false);
    xml += "</ScanData>\n";
    return xml;
}

}  // namespace Zuv::Service
