// Readable text of log records.
#include "tools/log-collector/RecordPrinter.h"

#include <tinyxml.h>

#include <sstream>

#include "foundation/HexUtils.h"
#include "foundation/LogClient.h"
#include "foundation/XmlDocument.h"

namespace kelm::logcollector {

namespace {

// The "val" (or "id") attribute of the child element `name`; empty when missing.
std::string ChildValue(const TiXmlElement& parent, const char* name,
                       const char* attribute = "val") {
    const TiXmlElement* child = parent.FirstChildElement(name);
    const char* value = child ? child->Attribute(attribute) : nullptr;
    return value ? value : "";
}

std::string Unreadable(std::string_view record) {
    std::string text = "unreadable record (" + std::to_string(record.size()) + " bytes): ";
    text.append(record);
    text += '\n';
    return text;
}

}  // namespace

std::string FormatRecord(std::string_view record) {
    TiXmlDocument document;
    ZR480::Utilities::ParseXmlDocument(document, record);
    const TiXmlElement* command = document.RootElement();
    if (!command || command->ValueStr() != "command") return Unreadable(record);
    const char* kind = command->Attribute("id");

    std::ostringstream out;
    out << ChildValue(*command, "timestamp") << ' ' << ChildValue(*command, "module") << ' '
        << (kind ? kind : "?") << " L=" << ChildValue(*command, "level")
        << " [tid=" << ChildValue(*command, "thread", "id")
        << "; pid=" << ChildValue(*command, "process", "id") << "] "
        << ChildValue(*command, "message") << '\n';

    const std::string dump = ChildValue(*command, "dump");
    if (!dump.empty()) {
        const std::vector<unsigned char> bytes = ZR480::Utilities::HexToBytes(dump.c_str());
        std::ostringstream rows;
        ZR480::Greyfin::WriteDump(rows, bytes.data(), static_cast<int>(bytes.size()));
        // The dump block is written for CR LF files; a terminal wants plain line ends.
        for (char c : rows.str()) {
            if (c != '\r') out << c;
        }
    }
    return out.str();
}

}  // namespace kelm::logcollector
