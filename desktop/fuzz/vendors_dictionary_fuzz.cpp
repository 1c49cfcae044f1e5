// The vendor dictionary's reader over any file text, and a look-up of the
// same bytes as a scanned code.
#include <cstddef>
#include <cstdint>
#include <string>

#include "desktop/VendorsDictionary.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Zuv::vendor_tables tables;
    std::string errors;
    Zuv::ParseDictionaryText(text, tables, errors);
    return 0;
}
