/*
 * Turns the extension's JSON messages into HostRequest values and builds the replies and events
 * that go back. ParseHostRequest keeps the id as JSON text, and the result and error builders
 * parse that text again, so an id returns with its type intact: 7 stays a number and "7" a string.
 */
#include "ax_adapter/host/HostMessages.h"

#include <nlohmann/json.hpp>

namespace AxPraxo::Host {

using nlohmann::json;

namespace {

// Devices' names are bytes; text that is not UTF-8 goes out with replacement characters.
std::string Dump(const json& value) {
    // Indent -1 keeps the text on one line; the default strict handler would throw on such bytes.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::optional<HostRequest> ParseHostRequest(std::string_view text, std::string& error) {
    // With exceptions turned off, malformed text comes back as a discarded value, tested below.
    const json message = json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        error = "not a JSON object";
        return std::nullopt;
    }
    HostRequest request;
    const auto id = message.find("id");
    if (id != message.end()) {
        // A fraction such as 1.5 is refused, and so is an explicit null; leaving the id out is
        // allowed.
        if (!id->is_number_integer() && !id->is_number_unsigned() && !id->is_string()) {
            error = "the id is neither a whole number nor a text";
            return std::nullopt;
        }
        request.idJson = Dump(*id);
    } else {
        request.idJson = "null";
    }
    const auto method = message.find("method");
    if (method == message.end() || !method->is_string()) {
        error = "no method";
        return std::nullopt;
    }
    const std::string& name = method->get_ref<const std::string&>();
    if (name == "Open") {
        const auto origin = message.find("origin");
        if (origin == message.end() || !origin->is_string()) {
            error = "Open names no origin";
            return std::nullopt;
        }
        request.method = HostRequest::Method::Open;
        request.origin = origin->get<std::string>();
    } else if (name == "GetSerialNumber") {
        request.method = HostRequest::Method::GetSerialNumber;
    } else if (name == "SetNvxUpdateFirmwareCaching") {
        request.method = HostRequest::Method::SetNvxUpdateFirmwareCaching;
    } else if (name == "Cancel") {
        if (id == message.end()) {
            error = "Cancel names no call";
            return std::nullopt;
        }
        request.method = HostRequest::Method::Cancel;
    } else {
        error = "unknown method";
        return std::nullopt;
    }
    return request;
}

std::string OpenedMessage() { return Dump({{"event", "Opened"}}); }

// idJson must be valid JSON text, as ParseHostRequest leaves it, since parse throws on anything
// else.
std::string ResultMessage(const std::string& idJson, const std::string& serialText) {
    return Dump({{"id", json::parse(idJson)}, {"result", serialText}});
}

// A bare string literal would land in this overload, because a pointer converts to bool ahead of
// std::string; serial text must be passed as a std::string.
std::string ResultMessage(const std::string& idJson, bool posted) {
    return Dump({{"id", json::parse(idJson)}, {"result", posted}});
}

std::string ErrorMessage(const std::string& idJson, const std::string& text) {
    return Dump({{"id", json::parse(idJson)}, {"error", text}});
}

std::string ArrivalMessage(const std::string& serialText) {
    return Dump({{"event", "OnDeviceArrival"}, {"serial", serialText}});
}

std::string RemovalMessage() { return Dump({{"event", "OnDeviceRemove"}}); }

}  // namespace AxPraxo::Host
