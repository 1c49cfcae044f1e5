/*
 * Resolves an object type to its cipher key. The first request fills one process-wide copy of the
 * settings, shipped values overlaid by the settings file, under a mutex; later requests get copies
 * of it. Types served by a pass phrase have their key derived on each call, while the others get a
 * slot cut from the key store once its checksum has matched.
 */
#include "device_link/ObjectKeys.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

#include "device_link/ByteOrder.h"
#include "foundation/HexUtils.h"

namespace {

// The key store the devices are built with.
constexpr const char* kShippedKeyStoreHex =
    "4B454C4D20505241584F204B45592053544F5245207631008BA0D283D3BBDC76CE2E456B3975FD5A483E9EB1"
    "BADB24F3262B14A2E478E54A2BBB7B78F4660A9DF3B923A7339EBE36BFD0AA1BBA4DBAFBF7CCF57DB195EB54"
    "1E85D0D5EE2465980B52D1B20CB9D257B6CA67E87C6BFE0100192909D9F2C50215B254AC889913B1E2518CEB"
    "8868C6D93C69282A801E6BB5F50ABDE1276CE484BCF1AF54";

constexpr size_t kKeyStoreBody = 152;

// Only the decoded size is checked here; a store with a wrong CRC-32 still loads and is turned
// down later by KeyStoreSlot.
std::optional<ObjectKeySettings::KeyStore> KeyStoreFromHex(const std::string& hex) {
    std::vector<uint8_t> bytes = ZR480::Utilities::HexToBytes(hex.c_str());
    if (bytes.size() != ObjectKeySettings::kKeyStoreSize) return std::nullopt;
    ObjectKeySettings::KeyStore store{};
    std::copy(bytes.begin(), bytes.end(), store.begin());
    return store;
}

// Stripping the carriage return lets files with CRLF line ends parse; blanks inside a value
// survive.
std::string Trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

bool IsSafeSettingsFile(const std::filesystem::path& file) {
    struct stat st {};
    // lstat judges the path itself, so a symbolic link is refused even when it points to an
    // acceptable file.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != ::getuid()) return false;
    // Mode 0644 passes, 0664 fails on the group write bit.
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::mutex settingsMutex;
std::optional<ObjectKeySettings> current;

}  // namespace

ObjectKeySettings ObjectKeySettings::Shipped() {
    ObjectKeySettings s;
    s.passPhraseA = "Wm7#pLx!2vKe$9zRb";
    s.passPhraseB = "Yq4@nTs*8uHd%6wJc";
    // The dereference relies on the built-in hex decoding to exactly 156 bytes.
    s.keyStore = *KeyStoreFromHex(kShippedKeyStoreHex);
    return s;
}

bool ObjectKeySettings::LoadFile(const std::filesystem::path& file) {
    if (!IsSafeSettingsFile(file)) return false;
    std::ifstream in(file);
    if (!in) return false;
    // Lines fill a copy that replaces the object only after the last one has parsed, so a bad line
    // late in the file also discards the earlier ones.
    ObjectKeySettings loaded = *this;
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#') continue;
        // The first '=' splits the line, so a value may contain more of them.
        const auto eq = line.find('=');
        if (eq == std::string::npos) return false;
        const std::string name = Trim(line.substr(0, eq));
        const std::string value = Trim(line.substr(eq + 1));
        if (name == "passphrase_a") {
            loaded.passPhraseA = value;
        } else if (name == "passphrase_b") {
            loaded.passPhraseB = value;
        } else if (name == "key_store") {
            auto store = KeyStoreFromHex(value);
            if (!store) return false;
            loaded.keyStore = *store;
        } else {
            return false;
        }
    }
    *this = loaded;
    return true;
}

std::filesystem::path ObjectKeySettingsPath() {
    if (const char* own = std::getenv("KELM_OBJECT_KEYS_FILE"); own && *own) return own;
    return "/etc/kelm/object-keys.conf";
}

ObjectKeySettings ObjectKeys() {
    std::lock_guard lock(settingsMutex);
    if (!current) {
        current = ObjectKeySettings::Shipped();
        current->LoadFile(ObjectKeySettingsPath());
    }
    return *current;
}

void SetObjectKeys(const ObjectKeySettings& settings) {
    std::lock_guard lock(settingsMutex);
    // Setting this before the first ObjectKeys call means the settings file is never read.
    current = settings;
}

std::optional<ObjectKey> KeyStoreSlot(int slot) {
    if (slot < 0 || slot > 3) return std::nullopt;
    const auto store = ObjectKeys().keyStore;
    const uint32_t stored = praxo_wire::GetU32(&store[kKeyStoreBody]);
    if (crc32(0, store.data(), kKeyStoreBody) != stored) return std::nullopt;
    ObjectKey key{};
    // Slot 3 covers bytes 120..151 and so ends right where the stored CRC begins.
    std::copy_n(store.begin() + 24 + 32 * slot, 32, key.begin());
    if (std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; })) return std::nullopt;
    return key;
}

std::optional<ObjectKey> ObjectKeyForType(uint8_t type) {
    switch (type) {
        case 0xE3:
        case 0xE0:
            return DeriveKey(ObjectKeys().passPhraseA);
        case 0x02:
        case 0x06:
            return DeriveKey(ObjectKeys().passPhraseB);
        case 0x07:
            return KeyStoreSlot(0);
        case 0x03:
            return KeyStoreSlot(1);
        case 0x04:
            return KeyStoreSlot(2);
        case 0x05:
            return KeyStoreSlot(3);
        default:
            return std::nullopt;
    }
}
