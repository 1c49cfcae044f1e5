// Names of the device's enumerations and the multi-line texts of the device
// records that the adapter writes into its log lines. Each line is indented
// by tabs and ends with ";" and CR LF, except the last, which has no CR LF.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/device/DeviceDateTime.h"
#include "device_link/DeviceRecords.h"

namespace Nvx::Hw {

// "unknown" for a value without a name.
const char* DeviceClassName(uint8_t devClass);
const char* ObjectTypeName(uint8_t type);
const char* ScanStateName(int16_t state);
const char* ScanErrorName(int16_t error);
const char* DetectionErrorName(int16_t error);

// The object's version as its type shows it: a note base as major.minor.build
// (build with at least three digits), everything else as bits 31-24.23-16.15-0.
std::string ObjectVersionText(const binary_object& object);

std::string DumpDeviceInfo(const device_info& info);
std::string DumpBinaryObject(const binary_object& object, int tabs);
std::string DumpBinaryObjectList(const std::vector<binary_object>& objects);
std::string DumpDeviceStatus(const device_scan_state& state);
// "YYYY.MM.DD/hh:mm:ss".
std::string DumpDateTime(const date_time_request& request);

}  // namespace Nvx::Hw
