/*
 * Turns device records into readable log text. The name functions map raw codes to names and fall
 * back to "unknown", so values a device sends outside the tables never index past them. The dump
 * functions pass these names and the plain fields to DumpText, which does the indenting and the
 * line ends. Nothing here keeps state between calls.
 */
#include "agent/device/DeviceDumps.h"

#include <cstdio>

namespace Nvx::Hw {

namespace {

constexpr const char* kUnknown = "unknown";
constexpr uint8_t kNoteBaseType = 3;

// Collects "label = value;" lines in call order. Line returns the object itself, so a dump is
// written as one chain that ends in Take.
class DumpText {
public:
    // A negative tab count is treated as 0, since the cast would otherwise turn it into a huge
    // length.
    explicit DumpText(int tabs) : indent_(tabs > 0 ? static_cast<size_t>(tabs) : 0, '\t') {}

    DumpText& Line(const char* label, const std::string& value) {
        // The line break goes in front of every line but the first, so the text never ends in one
        // and callers can add their own.
        if (!text_.empty()) text_ += "\r\n";
        text_ += indent_ + label + " = " + value + ";";
        return *this;
    }
    DumpText& Line(const char* label, uint32_t value) { return Line(label, std::to_string(value)); }

    // Moves the text out, so the object is finished after this call.
    std::string Take() { return std::move(text_); }

private:
    std::string indent_;
    std::string text_;
};

std::string WithText(uint32_t value, const std::string& text) {
    return std::to_string(value) + "(" + text + ")";
}

}  // namespace

const char* DeviceClassName(uint8_t devClass) {
    static const char* const kNames[] = {"bdcSingleDetector", "bdcBatch1Tray", "bdcBatch1_5Tray",
                                         "bdcBatch2Tray",     "bdcBatch4Tray", "bdcBatch6Tray",
                                         "bdcBatch8Tray"};
    return devClass < std::size(kNames) ? kNames[devClass] : kUnknown;
}

// The codes lie in separate ranges: 0 to 7, then 0xE0 to 0xE5, and 255 for undefined. 0xE2, for
// example, gives entry 2 of the second table, "bmtSDRAM_ElfObject".
const char* ObjectTypeName(uint8_t type) {
    static const char* const kLow[] = {"bmtFree",       "bmtRegistry",        "bmtFirmware",
                                       "bmtNoteBase",   "bmtResourceBase",    "bmtExternalModule",
                                       "bmtBootloader", "bmtLoadableFirmware"};
    static const char* const kSdram[] = {"bmtSDRAM_Object",    "bmtSDRAM_DlmObject",
                                         "bmtSDRAM_ElfObject", "bmtSDRAM_Module",
                                         "bmtExtBin_Module",   "bmtExtFile_Module"};
    if (type < std::size(kLow)) return kLow[type];
    if (type >= 0xE0 && type < 0xE0 + std::size(kSdram)) return kSdram[type - 0xE0];
    if (type == 255) return "bmtUndefined";
    return kUnknown;
}

const char* ScanStateName(int16_t state) {
    static const char* const kNames[] = {"ss_idle", "ss_wait_for_scan", "ss_scanning",
                                         "ss_processing", "ss_transmitting"};
    // The sign is tested before the cast, because a negative state would become a large unsigned
    // number.
    return state >= 0 && static_cast<size_t>(state) < std::size(kNames) ? kNames[state] : kUnknown;
}

// Error codes count downwards from 0, so the table is indexed by the negated value: -2 gives
// "bseJamError", while any positive code is unknown. The negation is done in int, so even -32768
// does not overflow.
const char* ScanErrorName(int16_t error) {
    static const char* const kNames[] = {"bseNoError", "bseBrakeError", "bseJamError",
                                         "bseSkewError", "bseFeedError"};
    return error <= 0 && static_cast<size_t>(-error) < std::size(kNames) ? kNames[-error]
                                                                         : kUnknown;
}

const char* DetectionErrorName(int16_t error) {
    static const char* const kNames[] = {"breNoError", "breRecognition", "breFeed", "breTransport",
                                         "breDouble"};
    return error <= 0 && static_cast<size_t>(-error) < std::size(kNames) ? kNames[-error]
                                                                         : kUnknown;
}

// The same number reads differently by type. 0x00010203 is "1.2.003" for a note base, and
// 0x01020304 is "1.2.772" for anything else, as its low 16 bits, 0x0304, form one number.
std::string ObjectVersionText(const binary_object& object) {
    const uint32_t v = object.ulVersion;
    char text[48];
    if (static_cast<uint8_t>(object.Type) == kNoteBaseType) {
        std::snprintf(text, sizeof text, "%u.%u.%03u", v >> 16, (v >> 8) & 0xFF, v & 0xFF);
    } else {
        std::snprintf(text, sizeof text, "%u.%u.%u", v >> 24, (v >> 16) & 0xFF, v & 0xFFFF);
    }
    return text;
}

std::string DumpDeviceInfo(const device_info& info) {
    return DumpText(1)
        .Line("ulDevID", info.ulDevID)
        .Line("devClass", DeviceClassName(info.devClass))
        .Line("strName", info.strName)
        .Line("ulHardwareVersion", info.ulHardwareVersion)
        .Line("ulSoftwareVersion", WithText(info.ulSoftwareVersion, info.GetSoftwareVersionText()))
        .Line("ulSerialNum", WithText(info.ulSerialNum, info.GetSerialNumberText()))
        .Take();
}

std::string DumpBinaryObject(const binary_object& object, int tabs) {
    return DumpText(tabs)
        .Line("Type", ObjectTypeName(static_cast<uint8_t>(object.Type)))
        .Line("strName", object.strName)
        .Line("ulVersion", WithText(object.ulVersion, ObjectVersionText(object)))
        .Line("ulAddress", object.ulAddress)
        .Line("ulSize", object.ulSize)
        .Line("ulUncompressedSize", object.ulUncompressedSize)
        .Line("ulAllocSize", object.ulAllocSize)
        .Line("ulFlags", object.ulFlags)
        .Line("ulCRC32", object.ulCRC32)
        .Take();
}

// Items are numbered from 1 and their fields stand one tab deeper than the heading. An empty list
// gives an empty text.
std::string DumpBinaryObjectList(const std::vector<binary_object>& objects) {
    std::string text;
    for (size_t i = 0; i < objects.size(); ++i) {
        // DumpBinaryObject ends without a line break, so one is needed before the next heading.
        if (i > 0) text += "\r\n";
        text += "\tRegItem #" + std::to_string(i + 1) + ":\r\n" + DumpBinaryObject(objects[i], 2);
    }
    return text;
}

std::string DumpDeviceStatus(const device_scan_state& state) {
    return DumpText(1)
        .Line("devClass", DeviceClassName(state.devClass))
        .Line("usScanCount", state.usScanCount)
        .Line("bHasNewScan", state.bHasNewScan ? "true" : "false")
        .Line("scanState", ScanStateName(state.scanState))
        .Line("scanError", ScanErrorName(state.scanError))
        .Line("detectionError", DetectionErrorName(state.detectionError))
        .Line("ulFlags", state.ulFlags)
        .Take();
}

std::string DumpDateTime(const date_time_request& request) {
    // Even out-of-range fields fit: the longest result, with a five-digit year and three digits
    // elsewhere, has 25 characters.
    char text[64];
    std::snprintf(text, sizeof text, "%04u.%02u.%02u/%02u:%02u:%02u", request.year, request.month,
                  request.day, request.hour, request.minute, request.second);
    return text;
}

}  // namespace Nvx::Hw
