// Chooses the interface language at start-up: the registry names it, the file
// "languages.xml" beside the executable lists the languages and their databases,
// and the translation library is handed the chosen one.
#pragma once

#include <string>

namespace Localization {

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
