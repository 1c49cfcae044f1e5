// Fuzzes the reading of web origins (a page's, as the browser reports it, and
// the entries of the allowed-origins setting): a canonical form is its own
// canonical form, and a text is allowed against itself only when it is an
// origin at all.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ax_adapter/host/WebOrigin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto canonical = AxPraxo::Host::CanonicalOrigin(text);
    if (canonical && AxPraxo::Host::CanonicalOrigin(*canonical) != canonical) std::abort();
    const bool blankFree = text.find_first_of(" \t") == std::string::npos;
    if (blankFree && AxPraxo::Host::IsOriginAllowed(text, text) != canonical.has_value())
        std::abort();
    return 0;
}
