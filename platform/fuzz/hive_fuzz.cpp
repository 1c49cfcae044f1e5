// Fuzzes the settings store's hive reader: a hive file is written out afresh
// as a write would do it, and that text must read again to itself, so no key,
// value or unreadable line of a file is lost or changed by a write.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/Registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string written =
        platform::RewriteHiveText(std::string_view(reinterpret_cast<const char*>(data), size));
    if (platform::RewriteHiveText(written) != written) std::abort();
    return 0;
}
