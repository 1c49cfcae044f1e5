// Escaping of values placed into hand-built XML texts, as the XML library
// escapes them when it prints a document.
#pragma once

#include <string>

namespace Zuv::Service {

std::string XmlEscape(const std::string& text);

}  // namespace Zuv::Service
