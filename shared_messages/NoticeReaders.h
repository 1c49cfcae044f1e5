// The utility's readers of what the agent sends it (parsed with
// ZR480::Utilities::ParseXmlDocument): the root element of a notification or
// of a command's reply, its attributes, and the device
// elements of "devarrival", "deviceinfo" and the "getalldevinfo" list. Every
// reader answers its documented default for a missing or malformed value and
// never throws for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TiXmlDocument;

namespace Zuv::Service {

// One device element as the utility reads it.
struct device_record {
    int id = 0;
    int connect = 0;  // 0 not connected, 1 being checked, 2 connected
    int updates = 2;  // 0 update available, 1 being checked, 2 none needed, 5 no firmware
    std::wstring type;
    std::wstring name;
    int msgtype = 0;
    std::wstring message;

    bool operator==(const device_record&) const = default;
};

// The root element's attribute `name` as a whole decimal number (an optional
// sign, then digits only, within range); 0 when missing or anything else.
int GetRootIntAttribute(const TiXmlDocument& document, const char* name);
std::int64_t GetRootInt64Attribute(const TiXmlDocument& document, const char* name);
// A decimal fraction in the classic form ("0.5", "1e-3"); 0 when missing or not one.
double GetRootDoubleAttribute(const TiXmlDocument& document, const char* name);
// The attribute's text; empty when missing.
std::string GetRootAttribute(const TiXmlDocument& document, const char* name);
// The same text converted from UTF-8.
std::wstring GetRootAttributeW(const TiXmlDocument& document, const char* name);
// Digits only: true when the number is not 0. Otherwise true only for the
// exact text "true". Missing: false.
bool GetRootBoolAttribute(const TiXmlDocument& document, const char* name);

// The device record of the root element; defaults for what it lacks.
device_record ReadDeviceRecord(const TiXmlDocument& document);
// The device records of the root element's children, in document order,
// leaving out those whose id is 0. `records` is emptied first.
void ReadDeviceRecords(const TiXmlDocument& document, std::vector<device_record>& records);

}  // namespace Zuv::Service
