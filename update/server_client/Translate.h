// The one place where this library hands user texts to the translation library.
#pragma once

#include <string>

namespace Zuv::Service {

std::wstring Translate(const wchar_t* text);

}  // namespace Zuv::Service
