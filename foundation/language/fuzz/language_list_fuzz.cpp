// Fuzzes the reader of "languages.xml", the list of languages beside the
// program: the input is the file, written into a folder of its own. Whatever
// it holds, reading returns, and every language it lists has its database in
// that folder or none.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "foundation/TextUtils.h"
#include "foundation/language/LanguageSelection.h"
#include "platform/testing/TestSandbox.h"

namespace {

const std::string& Folder() {
    static const platform::testing::TestSandbox sandbox("language-list-fuzz");
    static const std::string folder = sandbox.Path().string();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A new file each time: truncating one makes the file system write it out.
    const std::string file = Folder() + "/languages.xml";
    std::remove(file.c_str());
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    const auto languages = Localization::ReadLanguageFile(Folder());
    if (!languages) return 0;
    const std::wstring inFolder = ZR480::Utilities::FromUtf8(Folder() + "/");
    for (const Localization::LANGUAGE_INFO& language : *languages) {
        if (!language.filePath.empty() && language.filePath.rfind(inFolder, 0) != 0) std::abort();
    }
    return 0;
}
