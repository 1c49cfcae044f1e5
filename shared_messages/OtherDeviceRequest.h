// The add_other_device request of the desktop utility: a device of another
// make, by vendor, model and serial number, to be reported to the update server.
#pragma once

#include <string>

namespace Zuv::Service {

// The element texts as they arrived (UTF-8, neither converted nor trimmed).
struct other_device_request {
    std::string model;
    std::string vendor;
    std::string serial;

    bool operator==(const other_device_request&) const = default;
};

// Reads "add_other_device.model", ".vendor" and ".serial", in that order. The
// first failure (not XML, an element missing) ends the reading: the values
// read before it are kept, the others stay empty. Never throws.
other_device_request ParseAddOtherDevice(const std::string& text) noexcept;

}  // namespace Zuv::Service
