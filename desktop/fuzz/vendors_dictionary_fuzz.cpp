// The vendor dictionary's reader over any file text, and the look-up of a
// scanned code. The input is a dictionary file and a code, split at the first
// NUL; without a NUL it is read as a file's text and also looked up as a code
// in the built-in dictionary. The vendor and model found are always ones the
// dictionary lists.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "desktop/VendorsDictionary.h"
#include "platform/testing/TestSandbox.h"

namespace {

using platform::testing::TestSandbox;

bool Listed(const std::vector<std::string>& names, const std::string& name) {
    return name.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const TestSandbox sandbox("vendors-dictionary-fuzz", TestSandbox::UserFolders::Inside);
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string text = input.substr(0, split);
    const std::string code = split == std::string::npos ? input : input.substr(split + 1);
    Zuv::vendor_tables tables;
    std::string errors;
    Zuv::ParseDictionaryText(text, tables, errors);

    const std::filesystem::path file = sandbox.Path() / "vendors_dictionary.xml";
    std::filesystem::remove(file);
    std::filesystem::remove(file.string() + ".bad");
    if (split != std::string::npos) std::ofstream(file, std::ios::binary) << text;
    const Zuv::bc_vendors_dictionary dictionary(file, nullptr);
    std::string vendor, model;
    dictionary.Identify(code, vendor, model);
    if (!Listed(dictionary.GetVendors(), vendor) || !Listed(dictionary.GetModels(), model))
        std::abort();
    return 0;
}
