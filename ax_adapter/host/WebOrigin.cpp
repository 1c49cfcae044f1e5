#include "ax_adapter/host/WebOrigin.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace AxPraxo::Host {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
    if (IsDigit(c)) return c - '0';
    c = Lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::vector<std::string_view> SplitDots(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        const size_t dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        text.remove_prefix(dot + 1);
    }
}

// One part of an IPv4 address as the browser reads it: decimal, octal with a
// leading 0, or hexadecimal after "0x" (which alone is 0). Values past what
// any address holds are kept as one too many.
std::optional<uint64_t> Ipv4Number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && Lower(part[1]) == 'x') {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    constexpr uint64_t kTooLarge = uint64_t(1) << 32;
    uint64_t value = 0;
    for (char c : part) {
        const int digit = HexValue(c);
        if (digit < 0 || digit >= radix) return std::nullopt;
        value = std::min(value * radix + digit, kTooLarge);
    }
    return value;
}

// The browser takes a host whose last label is a number as an IPv4 address
// (and refuses it when it is not one), whatever the labels before it.
bool EndsInANumber(std::string_view host) {
    auto parts = SplitDots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    bool digits = !last.empty();
    for (char c : last) digits = digits && IsDigit(c);
    return digits || Ipv4Number(last).has_value();
}

// "127.1", "2130706433" and "0x7f.0.0.1" all are 127.0.0.1.
std::optional<std::string> CanonicalIpv4(std::string_view host) {
    auto parts = SplitDots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<uint64_t> numbers;
    for (std::string_view part : parts) {
        const auto number = Ipv4Number(part);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    uint64_t address = numbers.back();
    if (address >= uint64_t(1) << (8 * (5 - numbers.size()))) return std::nullopt;
    for (size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
        address += numbers[i] << (8 * (3 - i));
    }
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned(address >> 24) & 255,
                  unsigned(address >> 16) & 255, unsigned(address >> 8) & 255,
                  unsigned(address) & 255);
    return text;
}

using Ipv6Address = std::array<uint16_t, 8>;

// The eight pieces of an IPv6 address: hexadecimal pieces of up to four
// digits and at most one "::" for a run of zeros.
std::optional<Ipv6Address> ParseIpv6Pieces(std::string_view text) {
    Ipv6Address address{};
    size_t piece = 0;
    std::optional<size_t> compress;
    size_t at = 0;
    const auto c = [&](size_t i) { return i < text.size() ? text[i] : '\0'; };
    if (c(at) == ':') {
        if (c(at + 1) != ':') return std::nullopt;
        at += 2;
        compress = ++piece;
    }
    while (at < text.size()) {
        if (piece == 8) return std::nullopt;
        if (c(at) == ':') {
            if (compress) return std::nullopt;
            ++at;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        size_t length = 0;
        while (length < 4 && HexValue(c(at)) >= 0) {
            value = value * 16 + HexValue(c(at));
            ++at;
            ++length;
        }
        if (c(at) == ':') {
            ++at;
            if (at == text.size()) return std::nullopt;
        } else if (at != text.size()) {
            return std::nullopt;
        }
        address[piece++] = static_cast<uint16_t>(value);
    }
    if (compress) {
        size_t swaps = piece - *compress;
        for (piece = 7; piece != 0 && swaps > 0; --piece, --swaps)
            std::swap(address[piece], address[*compress + swaps - 1]);
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

// An IPv6 address, whose last two pieces may be written as an IPv4 address
// of four parts, each read as the parts of an IPv4 host are (0x1.010.3.4).
std::optional<Ipv6Address> ParseIpv6(std::string_view text) {
    const size_t lastColon = text.rfind(':');
    if (lastColon == std::string_view::npos || text.find('.', lastColon) == std::string_view::npos)
        return ParseIpv6Pieces(text);
    const auto parts = SplitDots(text.substr(lastColon + 1));
    if (parts.size() != 4) return std::nullopt;
    unsigned ipv4 = 0;
    for (std::string_view part : parts) {
        const auto number = Ipv4Number(part);
        if (!number || *number > 255) return std::nullopt;
        ipv4 = ipv4 << 8 | static_cast<unsigned>(*number);
    }
    char pieces[16];
    std::snprintf(pieces, sizeof pieces, "%x:%x", ipv4 >> 16, ipv4 & 0xFFFF);
    return ParseIpv6Pieces(std::string(text.substr(0, lastColon + 1)) + pieces);
}

// Lower-case hexadecimal pieces, the first longest run of two or more zero
// pieces written as "::"; an embedded IPv4 address is written in hexadecimal too.
std::string Ipv6Text(const Ipv6Address& address) {
    std::optional<size_t> compress;
    size_t longest = 1;
    for (size_t start = 0; start < 8;) {
        size_t end = start;
        while (end < 8 && address[end] == 0) ++end;
        if (end - start > longest) {
            longest = end - start;
            compress = start;
        }
        start = end + 1;
    }
    std::string text;
    for (size_t i = 0; i < 8; ++i) {
        if (compress && i >= *compress && i < *compress + longest) {
            if (i == *compress) text += i == 0 ? "::" : ":";
            continue;
        }
        char piece[8];
        std::snprintf(piece, sizeof piece, "%x", unsigned(address[i]));
        text += piece;
        if (i != 7) text += ':';
    }
    return text;
}

// A host name of letters, digits, hyphens and underscores in dot-separated
// labels, an IPv4 address in any form the browser reads, or an IPv6 address in
// brackets; in the form the browser gives it.
std::optional<std::string> CanonicalHost(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        if (host.size() < 2 || host.back() != ']') return std::nullopt;
        const auto address = ParseIpv6(host.substr(1, host.size() - 2));
        if (!address) return std::nullopt;
        return "[" + Ipv6Text(*address) + "]";
    }
    std::string lowered;
    for (char c : host) {
        c = Lower(c);
        if (!IsDigit(c) && !(c >= 'a' && c <= 'z') && c != '-' && c != '_' && c != '.')
            return std::nullopt;
        lowered += c;
    }
    if (lowered.empty()) return std::nullopt;
    if (EndsInANumber(lowered)) return CanonicalIpv4(lowered);
    for (std::string_view label : SplitDots(lowered)) {
        if (label.empty()) return std::nullopt;
    }
    return lowered;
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
