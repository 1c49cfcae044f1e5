// Fuzzes the collector's reading of a log record, which any program of the
// user may send. Whatever comes in, the text shown is valid UTF-8, ends its
// last line, and holds no control character but line feeds and tabs, so that
// no record can drive the terminal it is shown in.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/TextUtils.h"
#include "tools/log-collector/RecordPrinter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string shown =
        kelm::logcollector::FormatRecord({reinterpret_cast<const char*>(data), size});
    if (shown.empty() || shown.back() != '\n') std::abort();
    if (!ZR480::Utilities::IsValidUtf8(shown)) std::abort();
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const auto byte = static_cast<unsigned char>(shown[i]);
        const bool c0 = (byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F;
        const bool c1 =
            byte == 0xC2 && i + 1 < shown.size() && static_cast<unsigned char>(shown[i + 1]) < 0xA0;
        if (c0 || c1) std::abort();
    }
    return 0;
}
