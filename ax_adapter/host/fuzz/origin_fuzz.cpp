// Fuzzes the reading of web origins (a page's, as the browser reports it, and
// the entries of the allowed-origins setting). The input is read twice: whole,
// as one origin, and as a page's origin on its first line followed by the
// setting as it holds its list (entries between blanks and tabs). A canonical
// form is its own canonical form; a page is allowed exactly when one entry
// has its canonical form, wherever that entry stands and however the entries
// are spaced.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ax_adapter/host/WebOrigin.h"

namespace {

using AxPraxo::Host::CanonicalOrigin;
using AxPraxo::Host::IsOriginAllowed;

std::vector<std::string> Entries(const std::string& setting) {
    std::vector<std::string> entries;
    std::string entry;
    for (char c : setting + ' ') {
        if (c != ' ' && c != '\t') {
            entry += c;
        } else if (!entry.empty()) {
            entries.push_back(entry);
            entry.clear();
        }
    }
    return entries;
}

void CheckList(const std::string& page, const std::string& setting) {
    const auto canonical = CanonicalOrigin(page);
    const std::vector<std::string> entries = Entries(setting);
    bool expected = false;
    for (const std::string& entry : entries)
        expected = expected || (canonical && CanonicalOrigin(entry) == canonical);
    if (IsOriginAllowed(page, setting) != expected) std::abort();

    // The same list as the installer writes it: one blank between entries.
    std::string joined;
    for (const std::string& entry : entries) joined += (joined.empty() ? "" : " ") + entry;
    if (IsOriginAllowed(page, joined) != expected) std::abort();

    // The page's own canonical form lets it in, wherever it is added.
    if (!canonical) return;
    for (size_t at : {size_t(0), entries.size() / 2, entries.size()}) {
        std::string with;
        for (size_t i = 0; i <= entries.size(); ++i) {
            if (i == at) with += *canonical + "\t";
            if (i < entries.size()) with += entries[i] + " ";
        }
        if (!IsOriginAllowed(page, with)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto canonical = CanonicalOrigin(text);
    if (canonical && CanonicalOrigin(*canonical) != canonical) std::abort();
    // A text with a blank is no origin, so the list it would make never lets it in.
    if (IsOriginAllowed(text, text) != canonical.has_value()) std::abort();
    const size_t newline = text.find('\n');
    if (newline != std::string::npos) CheckList(text.substr(0, newline), text.substr(newline + 1));
    return 0;
}
