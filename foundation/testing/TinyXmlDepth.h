// How deep the elements TinyXML builds of a text nest. TinyXML keeps what it
// read before an error, so this is how deep its parse descended: the measure
// the XML check's tests and fuzz target hold against the nesting limit.
#pragma once

#include <tinyxml.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace ZR480::Utilities::testing {

inline int TinyXmlDepth(const std::string& text) {
    TiXmlDocument document;
    document.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
    int deepest = 0;
    std::vector<std::pair<const TiXmlNode*, int>> pending{{&document, 0}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, depth);
        for (const TiXmlElement* child = node->FirstChildElement(); child;
             child = child->NextSiblingElement())
            pending.emplace_back(child, depth + 1);
    }
    return deepest;
}

}  // namespace ZR480::Utilities::testing
