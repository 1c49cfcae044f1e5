/*
 * Turns the registry text into hours by reading its digits one by one, so that a text of any
 * length gives 0 to 48.
 */
#include "agent/program/ExpirationHours.h"

#include <cwctype>

#include "foundation/RegistryUtils.h"
#include "shared_messages/AgentOptions.h"

namespace Zuv::Service {

int ExpirationHoursFrom(const std::optional<std::wstring>& value) {
    if (!value) return kDefaultExpirationHours;
    const std::wstring& text = *value;
    size_t at = 0;
    while (at < text.size() && std::iswspace(text[at])) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == L'-' || text[at] == L'+')) negative = text[at++] == L'-';
    long long number = 0;
    for (; at < text.size() && text[at] >= L'0' && text[at] <= L'9'; ++at) {
        number = number * 10 + (text[at] - L'0');
        // Leaving at the first number over 48 keeps it below 490, so a long row of digits cannot
        // overflow.
        if (number > kLongestExpirationHours) return kLongestExpirationHours;
    }
    // "-5" gives 48, but "-0" stays 0.
    if (negative && number != 0) return kLongestExpirationHours;
    return static_cast<int>(number);
}

int ReadFirmwareExpirationHours() {
    std::wstring text;
    // A failed read counts as no value and gives 24, while a text without digits gives 0.
    if (!ZR480::Utilities::RegReadStringW(kAgentRegistryKey, L"FirmwareExpirationDate", text,
                                          platform::Hive::CurrentUser))
        return ExpirationHoursFrom(std::nullopt);
    return ExpirationHoursFrom(text);
}

}  // namespace Zuv::Service
