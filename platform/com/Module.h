// In-process servers as shared libraries: opened by their full path, kept
// loaded for the life of the process (as a host that never frees its unused
// libraries would), and asked for their exported entry points.
#pragma once

#include <filesystem>
#include <string>

namespace com {

// Opens (or finds already open) the library at `path`, which must be absolute.
// Null with `error` set when it cannot be loaded.
void* LoadModule(const std::filesystem::path& path, std::string& error);
// The address of an exported symbol; null when the library has none.
void* ModuleSymbol(void* module, const char* name);
// The full path of the loaded library (or program) that holds `address`.
std::filesystem::path ModulePathOf(const void* address);

}  // namespace com
