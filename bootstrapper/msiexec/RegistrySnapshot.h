// The keys and values of one hive of the settings store at one moment, and
// the undoing of what changed after it: an installation that fails after a
// self-registration (or during one) puts back the registration it found,
// earlier values included, and removes what it added.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/Registry.h"

namespace MsiExec {

class RegistrySnapshot {
public:
    static RegistrySnapshot Take(platform::Hive hive);

    // Makes the keys and values that differ between `later` and this
    // snapshot again as this snapshot has them; nothing else is touched.
    // False when the store could not be written.
    bool Restore(const RegistrySnapshot& later) const;

private:
    struct KeyState {
        std::string path;  // as the store spells it
        std::vector<platform::RegistryValue> values;
    };

    platform::Hive hive_ = platform::Hive::ClassesRoot;
    std::map<std::string, KeyState> keys_;  // by the path in lower case
};

}  // namespace MsiExec
