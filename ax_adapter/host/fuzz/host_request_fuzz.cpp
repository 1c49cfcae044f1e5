// Fuzzes the host's request reader with message texts: a request it accepts
// carries an id that is valid JSON, and every answer built on that id is JSON.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "ax_adapter/host/HostMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto request = AxPraxo::Host::ParseHostRequest(text, error);
    if (!request) {
        if (error.empty()) std::abort();
        return 0;
    }
    for (const std::string& answer : {AxPraxo::Host::ResultMessage(request->idJson, text),
                                      AxPraxo::Host::ErrorMessage(request->idJson, error)}) {
        if (!nlohmann::json::accept(answer)) std::abort();
    }
    return 0;
}
