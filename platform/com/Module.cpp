/*
 * Wraps the dynamic linker: LoadModule keeps one handle per path in a process-wide map,
 * ModuleSymbol searches such a handle, and ModulePathOf goes the other way, from an address to a
 * file.
 */
#include "platform/com/Module.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace com {

void* LoadModule(const std::filesystem::path& path, std::string& error) {
    if (!path.is_absolute()) {
        error = "not an absolute path: " + path.string();
        return nullptr;
    }
    static std::mutex mutex;
    static std::map<std::filesystem::path, void*> loaded;
    // Held across dlopen too, so threads asking for one path share a single entry.
    std::lock_guard lock(mutex);
    const auto found = loaded.find(path);
    if (found != loaded.end()) return found->second;
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // A failure is not stored; the next call tries again.
    if (!module) {
        const char* text = ::dlerror();
        error = text ? text : "cannot load " + path.string();
        return nullptr;
    }
    loaded.emplace(path, module);
    return module;
}

void* ModuleSymbol(void* module, const char* name) { return ::dlsym(module, name); }

std::filesystem::path ModulePathOf(const void* address) {
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || !info.dli_fname) return {};
    std::error_code error;
    std::filesystem::path path = std::filesystem::canonical(info.dli_fname, error);
    return error ? std::filesystem::path(info.dli_fname) : path;
}

}  // namespace com
