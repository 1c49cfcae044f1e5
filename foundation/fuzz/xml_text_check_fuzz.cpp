// Fuzzes the check before both XML readers against the readers themselves:
// whatever text the check lets through, neither TinyXML nor the property
// tree's reader builds elements deeper than the nesting limit, so no tag can
// hide from the count in markup one of them reads differently.
#include <tinyxml.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/XmlTextCheck.h"
#include "foundation/testing/TinyXmlDepth.h"

namespace {

using ZR480::Utilities::kMaxXmlNesting;
using ZR480::Utilities::testing::TinyXmlDepth;

// How deep the property tree nests; attributes add two levels under their
// element ("<xmlattr>" and the attribute), text and comments one.
int TreeDepth(const std::string& text) {
    boost::property_tree::ptree tree;
    try {
        std::istringstream input(text);
        boost::property_tree::read_xml(input, tree);
    } catch (const std::exception&) {
        return 0;
    }
    int deepest = 0;
    std::vector<std::pair<const boost::property_tree::ptree*, int>> pending{{&tree, 0}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (depth > deepest) deepest = depth;
        for (const auto& child : *node) pending.emplace_back(&child.second, depth + 1);
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!ZR480::Utilities::IsReadableXml(text)) return 0;
    if (TinyXmlDepth(text) > kMaxXmlNesting) std::abort();
    if (TreeDepth(text) > kMaxXmlNesting + 2) std::abort();
    return 0;
}
