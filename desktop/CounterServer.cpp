// Requests to the counter web server, over the shared HTTP transfer code
// (time limits, size cap, no redirects followed).
#include "desktop/CounterServer.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <utility>

#include "update/server_client/HttpGet.h"
#include "update/server_client/HttpStatusText.h"

namespace NvxUpdate {
namespace {

constexpr std::size_t kHistoryLimit = 20;
constexpr wchar_t kHistorySeparator = L'|';

}  // namespace

std::wstring CounterModelText(int model) {
    switch (model) {
        case 1:
            return L"Torvex 150/CDM Torvex 150";
        case 2:
            return L"Torvex 175/175F";
        case 3:
            return L"Torvex 175FF";
        case 4:
            return L"Torvex 350";
        default:
            return L"Undefined";
    }
}

CCounterServer::CCounterServer(std::wstring host, std::uint16_t port,
                               const std::atomic<bool>* cancelled)
    : host_(std::move(host)), port_(port), cancelled_(cancelled) {}

// Leaves the cancel flag null, so a request made through this object cannot be abandoned early.
CCounterServer::CCounterServer(const CUtilityProfile& profile)
    : CCounterServer(profile.ServerName(), profile.ServerPort()) {}

// A plain text search, not a JSON parser: the first "model": counts, with no space before its
// colon. From {"model":3} the text between the colon and the brace is "3", which gives 3; text
// that is no number gives 0.
int ParseModelReply(const std::string& body) {
    static constexpr char kKey[] = "\"model\":";
    const std::size_t key = body.find(kKey);
    if (key == std::string::npos) return 0;
    // sizeof counts the terminating null too, hence the minus one: the number starts right after
    // the colon.
    const std::size_t start = key + sizeof(kKey) - 1;
    const std::size_t end = body.find('}', start);
    if (end == std::string::npos) return 0;
    // As atoi reads it, but a number beyond int stops at its limits instead of
    // wrapping round to another model (4294967297 would be model 1).
    const long value = std::strtol(body.substr(start, end - start).c_str(), nullptr, 10);
    // strtol stops at the limits of long, which can be wider than int, so the cast needs the clamp
    // first.
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

std::wstring CCounterServer::GetModel(const std::wstring& serial, int& model) const {
    // Cleared first, so that a failed request leaves 0 and not the caller's earlier model.
    model = 0;
    std::string body;
    // Encoding keeps a character such as "&" in the serial number part of the value instead of
    // starting another parameter.
    std::wstring error =
        HttpGetObject(L"/getmodel?serialno=" + Zuv::Service::EncodeQueryValue(serial), body);
    if (!error.empty()) return error;
    model = ParseModelReply(body);
    if (model == 0) return L"Серийный номер не найден в базе данных";
    return {};
}

std::wstring CCounterServer::GetUpdate(int model, std::string& body) const {
    return HttpGetObject(L"/update?model=" + std::to_wstring(model), body);
}

std::wstring CCounterServer::HttpGetObject(const std::wstring& objectPath,
                                           std::string& body) const {
    const std::wstring url = L"http://" + host_ + L":" + std::to_wstring(port_) + objectPath;
    Zuv::Service::request_error error;
    // Only the pointer is copied, so the flag must outlive the request. A null pointer means that
    // the request is never cancelled from here.
    const auto cancelled = [flag = cancelled_] { return flag && flag->load(); };
    if (Zuv::Service::HttpGet(url, body, error, false, cancelled)) return {};
    // An HTTP status has its text from the status table; any other code is the library's.
    if (error.code >= 400 && error.code <= 599)
        return error.message.empty() ? L"Неизвестная ошибка" : error.message;
    return Zuv::Service::TransferFailureText(error.code);
}

std::vector<std::wstring> LoadSerialHistory(const CUtilityProfile& profile) {
    std::vector<std::wstring> serials;
    const std::wstring stored = profile.SerialNumbers();
    std::size_t start = 0;
    // Empty pieces are skipped: "12||34" gives "12" and "34". Each pass moves start past a
    // separator, and past the end after the last piece, so an empty string ends after one pass
    // with no entries.
    while (start <= stored.size()) {
        std::size_t end = stored.find(kHistorySeparator, start);
        if (end == std::wstring::npos) end = stored.size();
        if (end > start) serials.push_back(stored.substr(start, end - start));
        start = end + 1;
    }
    return serials;
}

void RememberSerial(const CUtilityProfile& profile, const std::wstring& serial) {
    // A serial number already kept stays at its place and does not move to the end, so using it
    // again does not save it from being dropped as the oldest.
    const std::vector<std::wstring> history = LoadSerialHistory(profile);
    for (const std::wstring& known : history)
        if (known == serial) return;
    std::wstring stored = profile.SerialNumbers();
    if (history.size() >= kHistoryLimit) {
        // With 20 entries kept, cutting through the first separator leaves 19, and the new one
        // makes 20 again.
        const std::size_t first = stored.find(kHistorySeparator);
        stored = first == std::wstring::npos ? std::wstring() : stored.substr(first + 1);
    }
    // The separator goes only between entries, so the first serial number is stored without one
    // before it.
    if (!stored.empty()) stored += kHistorySeparator;
    stored += serial;
    profile.WriteString(kSectionHistory, "SerialNumbers", stored);
}

}  // namespace NvxUpdate
