// The requests the desktop utility sends to the agent's command pipe: fixed
// texts and builders for the commands that carry arguments. The texts are
// fixed byte for byte (the agent's dispatcher and its tests read them); every
// value is escaped, so a path or a serial number can never add attributes or
// elements of its own.
#pragma once

#include <string>

namespace Zuv::Service {

inline constexpr char kUpdateAllRequest[] = "<updateall/>";
inline constexpr char kCheckUpdateRequest[] = "<checkupdate/>";
inline constexpr char kGetAllDevInfoRequest[] = "<getalldevinfo/>";
inline constexpr char kGetOptionsRequest[] = "<getoptions/>";
inline constexpr char kSendScanDataRequest[] = "<send_scan_data/>";
inline constexpr char kStopLoadScanDataRequest[] = "<stop_load_scan_data/>";
inline constexpr char kQuitRequest[] = "<quit/>";

// The agent's reply to a request whose root element names no command.
inline constexpr char kErrorReply[] = "<error/>";

// <updatefw id="N" /> and a line feed, as the XML library prints it.
std::string BuildUpdateFwRequest(int id);
// <force_updatefw id="N" />
std::string BuildForceUpdateFwRequest(int id);
// <set_device_date_time id="N" />
std::string BuildSetDeviceDateTimeRequest(int id);
// <log_ctl_on id="N" /> or <log_ctl_off id="N" />
std::string BuildLogCtlRequest(int id, bool on);
// <blacklist id="N" filename="PATH" />, the path in UTF-8.
std::string BuildBlacklistRequest(int id, const std::wstring& path);
// <prepare_offline_update uin="UIN"  /> (two blanks before the slash), the UIN in UTF-8.
std::string BuildPrepareOfflineUpdateRequest(const std::wstring& uin);
// The add_other_device element with model, vendor and serial as child
// elements, one a line (CR LF, a tab before each child). Texts are UTF-8.
std::string BuildAddOtherDeviceRequest(const std::string& model, const std::string& vendor,
                                       const std::string& serial);

}  // namespace Zuv::Service
