// Text of `levels` nested elements, for tests of the XML readers' depth limit.
#pragma once

#include <string>

namespace ZR480::Utilities::testing {

inline std::string NestedXml(int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "<a>";
    for (int i = 0; i < levels; ++i) text += "</a>";
    return text;
}

}  // namespace ZR480::Utilities::testing
