// The error part that notifications and task notices carry: what failed
// (code), where (update server or device) and a text for the user.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class TiXmlElement;

namespace Zuv::Service {

enum ErrorCategory : int {
    kCategoryServer = 0,  // communication with the update server
    kCategoryDevice = 1,  // communication with the device
};

struct error_info {
    std::uint32_t error_id = 0;
    int category = kCategoryDevice;
    std::wstring error_description;

    error_info() = default;
    error_info(int category, std::wstring description)
        : category(category), error_description(std::move(description)) {}
    error_info(std::uint32_t id, int category, std::wstring description)
        : error_id(id), category(category), error_description(std::move(description)) {}

    // Adds "category", "error_id" and "error_description" (the description in
    // the thread's ANSI code page) to `out`; the map's order is by name.
    void ToAttributeMap(std::map<std::string, std::string>& out) const;
    // Sets the three attributes on `element` (nothing for null), in map order.
    void SetAttributes(TiXmlElement* element) const;
    // The three attribute pairs in map order, each followed by a blank.
    std::string ToAttributeText() const;
};

}  // namespace Zuv::Service
