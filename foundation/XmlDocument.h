// TinyXML documents read from outside text. Every text (a pipe message, a
// file) passes the one check of XmlTextCheck.h first: TinyXML steps over the
// end of a text that ends in a UTF-8 lead byte and reads whatever follows in
// memory, and it descends once per nesting level on the stack. A text that
// fails the check is refused like a text that is not XML.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

class TiXmlDocument;

namespace ZR480::Utilities {

// Parses text into document. False, with the document left empty (no root
// element), when the text fails IsReadableXml or is not well-formed XML.
bool ParseXmlDocument(TiXmlDocument& document, std::string_view text);

// Reads the whole file and parses it as above; false also when it cannot be
// read or is larger than maxBytes (refused unread).
bool LoadXmlDocument(TiXmlDocument& document, const std::filesystem::path& file,
                     std::uint64_t maxBytes);

}  // namespace ZR480::Utilities
