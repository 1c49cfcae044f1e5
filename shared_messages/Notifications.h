// The notifications the agent sends to the desktop utility, each one XML
// element without children, and the small readers the agent's command
// dispatcher uses on the utility's requests. The printed forms are fixed:
// the utility and its tests compare them byte for byte. Texts inside are
// UTF-8, except the error description (see ErrorInfo.h).
#pragma once

#include <cstdint>
#include <string>

#include "shared_messages/ErrorInfo.h"

class TiXmlDocument;
class TiXmlElement;

namespace Zuv::Service {

// The device row of "devarrival" and "deviceinfo".
struct client_device_info {
    int id = 0;  // the device's number: the digits of its port name
    int connect = 0;
    int updates = 0;
    std::wstring type;
    std::wstring name;
    int msgtype = 0;
    std::wstring message;
};

struct offline_update_progress {
    std::uint16_t number = 0;
    std::uint16_t total = 0;
    error_info error;
};

struct scan_progress {
    int kind = 0;  // 0 upload to the server, anything else collection from a device
    std::uint32_t number = 0;
    int result = 0;
    error_info error;
};

struct result_notice {
    bool result = false;
    error_info error;
};

// What the "hasfwupdate" end notification tells of one update check.
struct fw_check_outcome {
    int state = 2;  // 0 updates exist, 2 nothing to update or the check failed, 5 no firmware known
    int msgtype = 0;
    std::wstring message;
    bool allow_scanning = false;
    std::string attribute_name;  // as the server sent it
    error_info error;
};

// Message types of the "message" and task notifications.
inline constexpr int kMsgInformation = 0;
inline constexpr int kMsgError = 2;

// Sets id, connect, updates, type, name, msgtype and message on `element` (nothing for null).
void WriteClientDeviceAttributes(TiXmlElement* element, const client_device_info& info);

std::string BuildDevArrivalNotice(int deviceId, const std::wstring& portName);
std::string BuildDevRemoveNotice(int deviceId);
std::string BuildDeviceInfoNotice(const client_device_info& info, const error_info& error);
std::string BuildDeviceInfoNotice(const client_device_info& info);
std::string BuildInfoMessageNotice(const std::wstring& message);
std::string BuildErrorMessageNotice(const std::wstring& message, const error_info& error);
std::string BuildErrorMessageNotice(const std::wstring& message);
std::string BuildHasFwUpdateBeginNotice(int deviceId);
std::string BuildHasFwUpdateEndNotice(int deviceId, const fw_check_outcome& outcome);
// taskName "updatefw" or "downloadfw"; phase "begin", "inprogress" or "end".
std::string BuildTaskProcessNotice(int deviceId, const std::string& taskName,
                                   const std::string& phase, int msgtype,
                                   const std::wstring& message, const error_info& error,
                                   double progress);
// Both times in seconds since 1970-01-01 UTC; a time of 0 is left out.
std::string BuildCheckUpdateTimeNotice(std::int64_t lastCheck, std::int64_t nextCheck);
std::string BuildOfflineUpdateNotice(const offline_update_progress& progress);
std::string BuildScanProgressNotice(const scan_progress& progress);
std::string BuildAddOtherDeviceNotice(const result_notice& notice);

// Readers of a request document (read with ZR480::Utilities::ParseXmlDocument,
// which refuses text that is not UTF-8); empty or 0 answers for anything
// missing or malformed.
std::string GetRootName(const TiXmlDocument& document);
int GetIdAttribute(const TiXmlDocument& document);
std::string GetFileNameAttribute(const TiXmlDocument& document);
std::wstring GetFileNameAttributeW(const TiXmlDocument& document);
// Parses `request` itself (UTF-8) and answers the root element's "uin".
std::wstring ReadUinAttribute(const std::string& request);

}  // namespace Zuv::Service
