// Fuzzes the parser of the update server's information reply: any text either
// parses or throws a std::exception; nothing else may escape, and no nesting
// may exhaust the stack.
#include <cstdint>
#include <exception>
#include <string>

#include "update/server_client/GetinfoResponse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const Zuv::Service::getinfo_response reply = Zuv::Service::ParseGetinfoResponse(
            std::string(reinterpret_cast<const char*>(data), size));
        reply.GetObjectIds();
    } catch (const std::exception&) {
    }
    return 0;
}
