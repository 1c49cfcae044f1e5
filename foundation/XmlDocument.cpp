/*
 * Puts the shared text check in front of TinyXML, for text in memory and, by the same path, for
 * whole files.
 */
#include "foundation/XmlDocument.h"

#include <tinyxml.h>

#include <string>
#include <vector>

#include "foundation/FileUtils.h"
#include "foundation/XmlTextCheck.h"

namespace ZR480::Utilities {

bool ParseXmlDocument(TiXmlDocument& document, std::string_view text) {
    document.Clear();
    if (!IsReadableXml(text)) return false;
    // Parse takes a NUL-terminated string, which a string_view does not promise.
    const std::string terminated(text);
    document.Parse(terminated.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (!document.Error()) return true;
    // A parse that fails midway may leave the elements read so far.
    document.Clear();
    return false;
}

bool LoadXmlDocument(TiXmlDocument& document, const std::filesystem::path& file,
                     std::uint64_t maxBytes) {
    document.Clear();
    std::vector<unsigned char> bytes;
    bool tooLarge = false;
    if (!ReadFileBytes(file, bytes, maxBytes, tooLarge)) return false;
    return ParseXmlDocument(
        document, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace ZR480::Utilities
