// The host's JSON messages. From the extension: {"method": "Open", "origin":
// ORIGIN} first, then {"id": ID, "method": "GetSerialNumber"} or
// {"id": ID, "method": "SetNvxUpdateFirmwareCaching"}, where ID is a number or
// a string handed back unchanged, and {"id": ID, "method": "Cancel"} when the
// page gives up waiting for the call ID. To the extension: {"event": "Opened"},
// {"id": ID, "result": ...}, {"id": ID, "error": TEXT} (no "id" for a message
// that could not be read), {"event": "OnDeviceArrival", "serial": TEXT} and
// {"event": "OnDeviceRemove"}.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace AxPraxo::Host {

struct HostRequest {
    enum class Method { Open, GetSerialNumber, SetNvxUpdateFirmwareCaching, Cancel };
    Method method = Method::Open;
    std::string
        idJson;  // the request's id as JSON text (for Cancel the call's); "null" when it has none
    std::string origin;  // Open only
};

// The request, or nothing with `error` set for a message that is not one.
std::optional<HostRequest> ParseHostRequest(std::string_view json, std::string& error);

std::string OpenedMessage();
std::string ResultMessage(const std::string& idJson, const std::string& serialText);
std::string ResultMessage(const std::string& idJson, bool posted);
std::string ErrorMessage(const std::string& idJson, const std::string& text);
std::string ArrivalMessage(const std::string& serialText);
std::string RemovalMessage();

}  // namespace AxPraxo::Host
