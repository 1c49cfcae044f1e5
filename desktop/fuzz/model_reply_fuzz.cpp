// Fuzzes the reader of the counter server's model reply: the input is the
// reply body. Whatever it holds, the model number is read without fault, has
// a text to show, and is 0 without the model key; the digits of a model
// short of the int limits stand in the body, so that a long number never
// wraps round to another model.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "desktop/CounterServer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const int model = NvxUpdate::ParseModelReply(body);
    if (body.find("\"model\":") == std::string::npos && model != 0) std::abort();
    if (model != 0 && model != INT_MAX && model != INT_MIN &&
        body.find(std::to_string(std::abs(model))) == std::string::npos)
        std::abort();
    if (NvxUpdate::CounterModelText(model).empty()) std::abort();
    return 0;
}
