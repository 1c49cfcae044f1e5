#include "ax_adapter/host/HostMessages.h"

#include <nlohmann/json.hpp>

namespace AxPraxo::Host {

using nlohmann::json;

namespace {

// Devices' names are bytes; text that is not UTF-8 goes out with replacement characters.
std::string Dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::optional<HostRequest> ParseHostRequest(std::string_view text, std::string& error) {
    const json message = json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        error = "not a JSON object";
        return std::nullopt;
    }
    HostRequest request;
    const auto id = message.find("id");
    if (id != message.end()) {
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
    } else {
        error = "unknown method";
        return std::nullopt;
    }
    return request;
}

std::string OpenedMessage() { return Dump({{"event", "Opened"}}); }

std::string ResultMessage(const std::string& idJson, const std::string& serialText) {
    return Dump({{"id", json::parse(idJson)}, {"result", serialText}});
}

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

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A host name of letters, digits and hyphens in dot-separated labels, or an
// IPv6 address in brackets; lower-cased.
std::optional<std::string> CanonicalHost(std::string_view host) {
    std::string canonical;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        for (char c : host.substr(1, host.size() - 2)) {
            c = Lower(c);
            if (!IsDigit(c) && !(c >= 'a' && c <= 'f') && c != ':' && c != '.') return std::nullopt;
        }
        for (char c : host) canonical += Lower(c);
        return canonical;
    }
    bool labelStart = true;
    for (char c : host) {
        c = Lower(c);
        if (c == '.') {
            if (labelStart) return std::nullopt;
            labelStart = true;
        } else if (IsDigit(c) || (c >= 'a' && c <= 'z') || c == '-') {
            labelStart = false;
        } else {
            return std::nullopt;
        }
        canonical += c;
    }
    if (labelStart) return std::nullopt;  // empty, or ending with a dot
    return canonical;
}

}  // namespace

std::optional<std::string> CanonicalOrigin(std::string_view origin) {
    const size_t schemeEnd = origin.find("://");
    if (schemeEnd == std::string_view::npos) return std::nullopt;
    std::string scheme;
    for (char c : origin.substr(0, schemeEnd)) scheme += Lower(c);
    if (scheme != "http" && scheme != "https") return std::nullopt;
    std::string_view rest = origin.substr(schemeEnd + 3);
    // The port's colon is the last one outside an IPv6 address's brackets.
    const size_t colon = rest.rfind(':');
    const size_t bracket = rest.rfind(']');
    std::string_view port;
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        port = rest.substr(colon + 1);
        rest = rest.substr(0, colon);
        if (port.empty() || port.size() > 5 || port.front() == '0') return std::nullopt;
        for (char c : port) {
            if (!IsDigit(c)) return std::nullopt;
        }
        if (std::stoul(std::string(port)) > 65535) return std::nullopt;
        if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port = {};
    }
    const auto host = CanonicalHost(rest);
    if (!host) return std::nullopt;
    return scheme + "://" + *host + (port.empty() ? "" : ":") + std::string(port);
}

bool IsOriginAllowed(std::string_view origin, std::string_view allowed) {
    const auto page = CanonicalOrigin(origin);
    if (!page) return false;
    while (!allowed.empty()) {
        const size_t start = allowed.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        allowed.remove_prefix(start);
        const size_t end = allowed.find_first_of(" \t");
        if (CanonicalOrigin(allowed.substr(0, end)) == page) return true;
        if (end == std::string_view::npos) break;
        allowed.remove_prefix(end);
    }
    return false;
}

}  // namespace AxPraxo::Host
