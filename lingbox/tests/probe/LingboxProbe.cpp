// Drives the translation library and the language selection from a program's
// own folder, as the agent and the utility do. Tests copy it into a fresh folder
// beside the files it should find and read what it prints.
//
// Arguments are steps, run in order:
//   on | off                 SetTranslateOn
//   select ID NAME PATH      SelectLanguage
//   select-id ID             SelectLanguageById
//   apply                    ApplyCurrentLanguage, prints "apply=0|1"
//   current                  prints "current=ID|NAME"
//   t TEXT                   prints "t=TRANSLATION"
//   flush | cleanup          FlushUntranslated, CleanUp
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "foundation/language/LanguageSelection.h"
#include "foundation/TextUtils.h"
#include "lingbox/Lingbox.h"

namespace {

namespace Utilities = ZR480::Utilities;
using Localization::CLingbox;

int Usage(const char* step) {
    std::fprintf(stderr, "lingbox_probe: bad step '%s'\n", step);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    CLingbox& lingbox = CLingbox::Instance();
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        const int left = argc - i - 1;
        if (step == "on" || step == "off") {
            lingbox.SetTranslateOn(step == "on");
        } else if (step == "select" && left >= 3) {
            const std::wstring path = Utilities::FromUtf8(argv[i + 3]);
            lingbox.SelectLanguage(
                Localization::LANGUAGE_INFO(argv[i + 1], argv[i + 2], path.c_str()));
            i += 3;
        } else if (step == "select-id" && left >= 1) {
            Localization::SelectLanguageById(argv[++i]);
        } else if (step == "apply") {
            std::printf("apply=%d\n", Localization::ApplyCurrentLanguage() ? 1 : 0);
        } else if (step == "current") {
            std::pair<std::string, std::string> current;
            lingbox.GetCurrentLanguage(current);
            std::printf("current=%s|%s\n", current.first.c_str(), current.second.c_str());
        } else if (step == "t" && left >= 1) {
            const std::wstring text = Utilities::FromUtf8(argv[++i]);
            std::printf("t=%s\n", Utilities::ToUtf8(lingbox.TranslateString(text.c_str())).c_str());
        } else if (step == "flush") {
            lingbox.FlushUntranslated();
        } else if (step == "cleanup") {
            lingbox.CleanUp();
        } else {
            return Usage(argv[i]);
        }
    }
    return 0;
}
