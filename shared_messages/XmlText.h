// Pieces of XML written as literal text: values are escaped exactly as the
// XML library's printer escapes them, so that hand-built texts and printed
// documents agree byte for byte.
#pragma once

#include <string>

namespace Zuv::Service {

// "&", "<", ">", the double quote and the apostrophe as entities, bytes below
// 0x20 as "&#xHH;". Text that looks like a reference ("&#xA9;") is escaped too,
// so that it reads back as written.
std::string EscapeXmlValue(const std::string& value);

// name="value" followed by one blank, the value escaped.
std::string AttributePair(const char* name, const std::string& value);

}  // namespace Zuv::Service
