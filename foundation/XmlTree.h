// Property trees read from outside XML text with the property tree library's
// XML reader, after the same check as every TinyXML document (XmlTextCheck.h):
// that reader too descends once per nesting level on the stack.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <string_view>

namespace ZR480::Utilities {

// Reads text into tree with the reader's flags (as its read_xml takes them).
// Throws the reader's xml_parser_error when the text fails IsReadableXml or is
// not well-formed XML.
void ReadXmlTree(std::string_view text, boost::property_tree::ptree& tree, int flags = 0);

}  // namespace ZR480::Utilities
