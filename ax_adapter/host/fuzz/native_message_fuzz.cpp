// Fuzzes the native-messaging decoder with a browser's stdin, cut into
// pieces at the places the first bytes choose: no message is ever over the
// limit, and each one decoded frames back into the bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ax_adapter/host/NativeMessaging.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = data[0] % 16 + 1;
    AxPraxo::Host::NativeMessageDecoder decoder(1024);
    std::string framed;
    for (size_t at = 1; at < size; at += piece) {
        const size_t n = std::min(piece, size - at);
        decoder.Append({data + at, n});
        while (auto message = decoder.Next()) {
            if (message->size() > 1024) std::abort();
            framed += AxPraxo::Host::EncodeNativeMessage(*message);
        }
    }
    if (!decoder.TooLong() &&
        framed != std::string(reinterpret_cast<const char*>(data + 1), framed.size())) {
        std::abort();
    }
    return 0;
}
