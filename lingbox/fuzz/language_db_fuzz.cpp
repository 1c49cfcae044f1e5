// Fuzzes the translation library over a language database made of the input:
// the file is selected as a language by its id and as one without an id (the
// table "Translate"), and a text is translated each time. Whatever the file
// holds, selecting returns, and a translation is always a text.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lingbox/Lingbox.h"
#include "platform/testing/TestSandbox.h"

namespace {

namespace fs = std::filesystem;

const fs::path& Folder() {
    static const platform::testing::TestSandbox sandbox("language-db-fuzz");
    return sandbox.Path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A database in WAL mode leaves files beside it: each input starts alone.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(Folder(), ignored)) fs::remove(entry, ignored);
    const fs::path file = Folder() / "language.db";
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    Localization::CLingbox& lingbox = Localization::CLingbox::Instance();
    lingbox.SetTranslateOn(true);
    for (const char* id : {"ENG", ""}) {
        lingbox.SelectLanguage(Localization::LANGUAGE_INFO(id, "Language", file.wstring().c_str()));
        const wchar_t* text = lingbox.TranslateString(L"Привет");
        if (!text || !*text) std::abort();
        std::pair<std::string, std::string> current;
        lingbox.GetCurrentLanguage(current);
        if (!current.first.empty() && current.first != id) std::abort();
        lingbox.CleanUp();
    }
    return 0;
}
