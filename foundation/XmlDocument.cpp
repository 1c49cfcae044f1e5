#include "foundation/XmlDocument.h"

#include <tinyxml.h>

#include <fstream>
#include <iterator>
#include <string>

#include "foundation/XmlTextCheck.h"

namespace ZR480::Utilities {

bool ParseXmlDocument(TiXmlDocument& document, std::string_view text) {
    document.Clear();
    if (!IsReadableXml(text)) return false;
    const std::string terminated(text);
    document.Parse(terminated.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (!document.Error()) return true;
    document.Clear();
    return false;
}

bool LoadXmlDocument(TiXmlDocument& document, const std::filesystem::path& file) {
    document.Clear();
    std::ifstream input(file, std::ios::binary);
    if (!input) return false;
    const std::string text{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
    if (input.bad()) return false;
    return ParseXmlDocument(document, text);
}

}  // namespace ZR480::Utilities
