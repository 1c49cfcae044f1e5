/*
 * Records the keys and values of one registry hive and later writes back the differences. Take
 * walks the key tree and files each key under its lower-case path, so a different case in the
 * spelling does not count as a change. Restore is called on the earlier snapshot with a later one
 * and compares the two without reading the store again, so changes made after the later one go
 * unnoticed.
 */
#include "bootstrapper/msiexec/RegistrySnapshot.h"

#include <algorithm>
#include <cctype>

namespace MsiExec {

using platform::Registry;
using platform::RegistryValue;

namespace {

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

const RegistryValue* Find(const std::vector<RegistryValue>& values, const std::string& name) {
    for (const RegistryValue& value : values) {
        if (Lower(value.name) == Lower(name)) return &value;
    }
    return nullptr;
}

bool Write(platform::Hive hive, const std::string& key, const RegistryValue& value) {
    return value.IsString()
               ? Registry::WriteString(hive, key, value.name, std::get<std::string>(value.data))
               : Registry::WriteDword(hive, key, value.name, std::get<std::uint32_t>(value.data));
}

}  // namespace

RegistrySnapshot RegistrySnapshot::Take(platform::Hive hive) {
    RegistrySnapshot snapshot;
    snapshot.hive_ = hive;
    // The list of pending paths stands in for recursion: each path taken off it adds its sub-keys,
    // until none is left.
    std::vector<std::string> pending = Registry::SubKeys(hive, "");
    while (!pending.empty()) {
        const std::string path = std::move(pending.back());
        pending.pop_back();
        snapshot.keys_[Lower(path)] = {path, Registry::Values(hive, path)};
        for (const std::string& sub : Registry::SubKeys(hive, path))
            pending.push_back(path + "\\" + sub);
    }
    return snapshot;
}

bool RegistrySnapshot::Restore(const RegistrySnapshot& later) const {
    bool ok = true;
    // Parents sort before their sub-keys, so a removed parent takes its sub-keys along.
    for (const auto& [id, added] : later.keys_) {
        // The call stands before ok, so a failed step is remembered but does not keep the
        // remaining ones from running.
        if (!keys_.count(id)) ok = Registry::DeleteKey(hive_, added.path) && ok;
    }
    for (const auto& [id, kept] : keys_) {
        const auto now = later.keys_.find(id);
        if (now == later.keys_.end()) ok = Registry::CreateKey(hive_, kept.path) && ok;
        const std::vector<RegistryValue> none;
        const std::vector<RegistryValue>& current =
            now == later.keys_.end() ? none : now->second.values;
        for (const RegistryValue& value : kept.values) {
            const RegistryValue* was = Find(current, value.name);
            // Data holds either a string or a number, so a value whose type changed also counts as
            // different.
            if (!was || was->data != value.data) ok = Write(hive_, kept.path, value) && ok;
        }
        for (const RegistryValue& value : current) {
            if (!Find(kept.values, value.name))
                ok = Registry::DeleteValue(hive_, kept.path, value.name) && ok;
        }
    }
    return ok;
}

}  // namespace MsiExec
