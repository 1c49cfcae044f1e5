// Readable text of log records.
#include "tools/log-collector/RecordPrinter.h"

#include <tinyxml.h>

#include <cstdio>
#include <sstream>

#include "foundation/HexUtils.h"
#include "foundation/LogClient.h"
#include "foundation/TextUtils.h"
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

void AppendEscape(std::string& out, const char* prefix, unsigned char byte) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "%s%02X", prefix, byte);
    out += escape;
}

// Text a terminal shows without taking orders from it (clearing the screen,
// setting the window title): line feeds and tabs stay, a CR LF line end
// becomes a line feed, UTF-8 characters stay; every other control character
// and every byte that is not part of a UTF-8 character is shown escaped, as
// "\x1B" (C0 and DEL, stray bytes) or "\u009B" (C1).
std::string ShowControls(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                // the line feed that follows ends the line
            } else if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F) {
                AppendEscape(shown, "\\x", byte);
            } else {
                shown += static_cast<char>(byte);
            }
            ++i;
            continue;
        }
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        const std::string_view character = text.substr(i, length);
        if (length == 1 || !ZR480::Utilities::IsValidUtf8(character)) {
            AppendEscape(shown, "\\x", byte);
            ++i;
            continue;
        }
        const auto second = static_cast<unsigned char>(character[1]);
        if (byte == 0xC2 && second < 0xA0) {
            AppendEscape(shown, "\\u00", second);
        } else {
            shown += character;
        }
        i += length;
    }
    return shown;
}

std::string Readable(std::string_view record) {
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
        ZR480::Greyfin::WriteDump(out, bytes.data(), static_cast<int>(bytes.size()));
    }
    return out.str();
}

}  // namespace

std::string FormatRecord(std::string_view record) { return ShowControls(Readable(record)); }

}  // namespace kelm::logcollector
