/*
 * Escapes values for hand-built XML: element text in a byte loop of its own, attribute values
 * through TinyXML's encoder, on which AttributePair builds.
 */
#include "shared_messages/XmlText.h"

#include <tinyxml.h>

namespace Zuv::Service {

std::string EscapeXmlText(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    // Going byte by byte is sound for UTF-8: the bytes of a multi-byte character are all 0x80 or
    // above, so none matches a case.
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::string EscapeXmlAttribute(const std::string& value) {
    std::string escaped;
    TiXmlBase::EncodeString(value, &escaped);
    return escaped;
}

std::string AttributePair(const char* name, const std::string& value) {
    std::string pair = name;
    pair += "=\"";
    pair += EscapeXmlAttribute(value);
    pair += "\" ";
    return pair;
}

}  // namespace Zuv::Service
