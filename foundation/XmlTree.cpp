/*
 * Runs the text check ahead of the property tree library's XML reader and reports a refusal as
 * that reader's own exception, so a caller handles both kinds of failure alike.
 */
#include "foundation/XmlTree.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <sstream>
#include <string>

#include "foundation/XmlTextCheck.h"

namespace ZR480::Utilities {

void ReadXmlTree(std::string_view text, boost::property_tree::ptree& tree, int flags) {
    if (!IsReadableXml(text)) {
        throw boost::property_tree::xml_parser_error(
            "not UTF-8, nested too deeply or of a markup that is not accepted", "", 0);
    }
    std::istringstream input{std::string(text)};
    boost::property_tree::read_xml(input, tree, flags);
}

}  // namespace ZR480::Utilities
