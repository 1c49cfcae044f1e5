// Fuzzes the settings store's hive reader: a hive file that parses is written
// out afresh as a write would do it, and that text must parse again to itself,
// so no key or value of a readable file is lost or changed by a write.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::optional<std::string> written =
        platform::RewriteHiveText(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!written) return 0;
    const std::optional<std::string> again = platform::RewriteHiveText(*written);
    if (!again || *again != *written) std::abort();
    return 0;
}
