// The check every XML text from outside (a pipe message, a file, a server
// reply) passes before an XML reader sees it. Both readers of the system
// (TinyXML and the property tree's) descend once per nesting level on the
// stack, so a message of a few hundred KiB of nested elements would overflow
// it; the check counts the nesting first, in one pass and without allocating.
//
// The count follows the markup exactly where both readers agree on where each
// piece of it ends. Where they could end it elsewhere, tags could hide from
// the count (TinyXML ends "<!..." and "<?..." at their first ">" but reads
// quoted values in an XML declaration, the other reader ends "<?..." at "?>",
// and TinyXML lets a numeric character reference run on to any later ";"), so
// those forms are refused outright; no message or file of this system uses them.
#pragma once

#include <string_view>

namespace ZR480::Utilities {

// Far deeper than any message or file of the system nests (four levels at most).
inline constexpr int kMaxXmlNesting = 64;

// True when text is valid UTF-8, its elements nest at most kMaxXmlNesting deep,
// and its markup has only these forms: start tags of a name and attributes
// with quoted (or bare) values, ending in ">" or "/>"; end tags of a name;
// comments; CDATA sections; processing instructions (the XML declaration among
// them) of a name and attributes whose quoted values hold only letters, digits,
// ".", ":", "_" and "-"; character references written "&#" digits ";" or "&#x"
// hex digits ";". A closing tag with no element open is refused as well.
bool IsReadableXml(std::string_view text);

}  // namespace ZR480::Utilities
