// Registry strings in the shape the rest of the system uses them: a sub-key
// path, a value name, an out string and the root key (hive) last.
#pragma once

#include <string>

#include "platform/Registry.h"

namespace ZR480::Utilities {

using RootKey = platform::Hive;

// Every double backslash becomes a single one (left to right, no overlap); null gives "".
std::string NormalizeRegistryPath(const char* path);
std::wstring NormalizeRegistryPath(const wchar_t* path);

// out = the value's data up to its first NUL, whatever its type (a number
// gives its four little-endian bytes up to the first zero byte). False, with
// out empty, when the key or value is missing or cannot be read.
bool RegReadStringA(const char* subKey, const char* valueName, std::string& out, RootKey root);
bool RegReadStringW(const wchar_t* subKey, const wchar_t* valueName, std::wstring& out,
                    RootKey root);
// Creates the key when missing and writes text as a string value; true when written.
bool RegWriteStringW(const wchar_t* subKey, const wchar_t* valueName, const std::wstring& text,
                     RootKey root);

}  // namespace ZR480::Utilities
