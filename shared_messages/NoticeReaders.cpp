/*
 * Reads typed values out of a parsed notice, from the attributes of its root or of the root's
 * children. Lookups pass a null element along instead of failing, so a document that did not parse
 * reads like one without attributes. Numbers go through ParseWhole, which writes its result only
 * on success, so a caller's starting value serves as the default.
 */
#include "shared_messages/NoticeReaders.h"

#include <tinyxml.h>

#include <charconv>
#include <cstring>

#include "foundation/TextUtils.h"

namespace Zuv::Service {

namespace {

// A document with a parse error counts as having no root, even if part of its tree was built.
const TiXmlElement* RootOf(const TiXmlDocument& document) {
    return document.Error() ? nullptr : document.RootElement();
}

const char* AttributeOf(const TiXmlElement* element, const char* name) {
    return element ? element->Attribute(name) : nullptr;
}

// The whole text as a number of type T; false for anything else.
template <typename T>
bool ParseWhole(const char* text, T& value) {
    if (!text) return false;
    const char* end = text + std::strlen(text);
    if (text != end && *text == '+') ++text;  // from_chars takes "-" but not "+"
    T parsed{};
    const auto [stop, error] = std::from_chars(text, end, parsed);
    // The number has to reach the end of the text: "12" is taken, while "12a", "12 " and a lone
    // "+" are not. A number too large for T fails as well, and in each case the value is left
    // untouched.
    if (error != std::errc() || stop != end || text == end) return false;
    value = parsed;
    return true;
}

// The result is ignored on purpose: a missing or malformed attribute leaves the value as the
// caller set it.
template <typename T>
void ReadNumber(const TiXmlElement* element, const char* name, T& value) {
    ParseWhole(AttributeOf(element, name), value);
}

std::wstring ReadText(const TiXmlElement* element, const char* name) {
    return ZR480::Utilities::FromUtf8(AttributeOf(element, name));
}

device_record ReadRecord(const TiXmlElement* element) {
    device_record record;
    ReadNumber(element, "id", record.id);
    ReadNumber(element, "connect", record.connect);
    ReadNumber(element, "updates", record.updates);
    record.type = ReadText(element, "type");
    record.name = ReadText(element, "name");
    ReadNumber(element, "msgtype", record.msgtype);
    record.message = ReadText(element, "message");
    return record;
}

}  // namespace

int GetRootIntAttribute(const TiXmlDocument& document, const char* name) {
    int value = 0;
    ReadNumber(RootOf(document), name, value);
    return value;
}

std::int64_t GetRootInt64Attribute(const TiXmlDocument& document, const char* name) {
    std::int64_t value = 0;
    ReadNumber(RootOf(document), name, value);
    return value;
}

double GetRootDoubleAttribute(const TiXmlDocument& document, const char* name) {
    double value = 0;
    ReadNumber(RootOf(document), name, value);
    return value;
}

std::string GetRootAttribute(const TiXmlDocument& document, const char* name) {
    const char* value = AttributeOf(RootOf(document), name);
    // A null pointer must not reach the std::string constructor, so a missing attribute becomes
    // empty text.
    return value ? value : "";
}

std::wstring GetRootAttributeW(const TiXmlDocument& document, const char* name) {
    return ReadText(RootOf(document), name);
}

bool GetRootBoolAttribute(const TiXmlDocument& document, const char* name) {
    const std::string text = GetRootAttribute(document, name);
    // A number is true unless all its digits are zeros: "00" is false, "10" is true.
    if (ZR480::Utilities::IsAllDigits(text))
        return text.find_first_not_of('0') != std::string::npos;
    // The comparison is exact, so "True" is false, as is a missing attribute.
    return text == "true";
}

device_record ReadDeviceRecord(const TiXmlDocument& document) {
    return ReadRecord(RootOf(document));
}

// The list is emptied before the root is looked at, so a document that failed to parse leaves no
// records from an earlier call.
void ReadDeviceRecords(const TiXmlDocument& document, std::vector<device_record>& records) {
    records.clear();
    const TiXmlElement* root = RootOf(document);
    if (!root) return;
    for (const TiXmlElement* child = root->FirstChildElement(); child;
         child = child->NextSiblingElement()) {
        device_record record = ReadRecord(child);
        // A child whose id reads as 0 is left out, whatever its other attributes hold.
        if (record.id != 0) records.push_back(std::move(record));
    }
}

}  // namespace Zuv::Service
