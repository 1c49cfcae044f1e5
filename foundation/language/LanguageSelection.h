// Chooses the interface language at start-up: the registry names it, the file
// "languages.xml" beside the executable lists the languages and their databases,
// and the translation library is handed the chosen one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lingbox/Lingbox.h"

namespace Localization {

// "languages.xml" lists a few languages in some 100 bytes each; a larger file
// is no language list and is refused unread.
inline constexpr std::uint64_t kMaxLanguageFileBytes = 64 * 1024;

// The languages "languages.xml" in `folder` lists, in file order, each with
// its database path made from `folder`; nothing when the file cannot be read,
// is larger than kMaxLanguageFileBytes, is refused by the XML reader's check
// or its root is not "languages".
std::optional<std::vector<LANGUAGE_INFO>> ReadLanguageFile(const std::string& folder);

// Loads the language list from "languages.xml" in the program's folder. True when
// the file was read and its root is "languages" (even with no language in it).
bool LoadLanguageList();

// Selects the first listed language with exactly this id (loading the list first
// when no load has succeeded yet); an id that is not listed does nothing.
void SelectLanguageById(const std::string& id);

// Reads "CurrentLanguage" of the agent's registry key; unless it is empty or
// "RUS", switches translation on and selects that language. False, changing
// nothing, when the value cannot be read.
bool ApplyCurrentLanguage();

}  // namespace Localization
