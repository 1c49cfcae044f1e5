// User texts pass through the translation library; until a language is
// selected it hands them back as written.
#include "update/server_client/Translate.h"

#include "lingbox/Lingbox.h"

namespace Zuv::Service {

std::wstring Translate(const wchar_t* text) {
    return Localization::CLingbox::Instance().TranslateString(text);
}

}  // namespace Zuv::Service
