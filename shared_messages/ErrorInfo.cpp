/*
 * Turns an error into three named strings, and from them into attributes on an element or
 * attribute text. Both forms go through ToAttributeMap, so they share names, values and order.
 */
#include "shared_messages/ErrorInfo.h"

#include <tinyxml.h>

#include "foundation/TextUtils.h"
#include "shared_messages/XmlText.h"

namespace Zuv::Service {

// Entries are assigned by key: an existing one of the same name is replaced, and others in the map
// stay.
void error_info::ToAttributeMap(std::map<std::string, std::string>& out) const {
    out["category"] = std::to_string(category);
    out["error_id"] = std::to_string(error_id);
    // The utility converts the description back with the same code page.
    out["error_description"] =
        ZR480::Utilities::ToNarrow(error_description, ZR480::Utilities::kCodePageThreadActive);
}

void error_info::SetAttributes(TiXmlElement* element) const {
    if (!element) return;
    std::map<std::string, std::string> attributes;
    ToAttributeMap(attributes);
    for (const auto& [name, value] : attributes) element->SetAttribute(name, value);
}

std::string error_info::ToAttributeText() const {
    std::map<std::string, std::string> attributes;
    ToAttributeMap(attributes);
    std::string text;
    for (const auto& [name, value] : attributes) text += AttributePair(name.c_str(), value);
    return text;
}

}  // namespace Zuv::Service
