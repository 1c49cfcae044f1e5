// Pieces of XML written as literal text, and the one escaper for their values.
// Attribute values are escaped exactly as the XML library's printer escapes
// them, so that hand-built texts and printed documents agree byte for byte;
// element text keeps its line ends and tabs, so that a reader that takes the
// body as text gets the lines back as they were.
#pragma once

#include <string>

namespace Zuv::Service {

// Element text: "&", "<" and ">" as entities; every other byte as it is.
std::string EscapeXmlText(const std::string& text);

// Attribute value: "&", "<", ">", the double quote and the apostrophe as
// entities, bytes below 0x20 (line ends and tabs among them) as "&#xHH;".
std::string EscapeXmlAttribute(const std::string& value);

// name="value" followed by one blank, the value escaped as an attribute.
std::string AttributePair(const char* name, const std::string& value);

}  // namespace Zuv::Service
