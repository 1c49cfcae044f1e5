// Where the object cipher's keys come from: two pass phrases and a key store
// of four slots. They are settings, read once from a root-owned file; without
// one, the shipped values stand. None of them is ever logged or shown.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "device_link/ObjectCipher.h"

struct ObjectKeySettings {
    // A 24-byte marker field, four 32-byte slots, then the CRC-32 of those 152 bytes.
    static constexpr size_t kKeyStoreSize = 156;
    using KeyStore = std::array<uint8_t, kKeyStoreSize>;

    std::string passPhraseA;
    std::string passPhraseB;
    KeyStore keyStore{};

    static ObjectKeySettings Shipped();

    // Reads "passphrase_a = ...", "passphrase_b = ..." and "key_store = <hex>"
    // lines over the shipped values. The file must be a regular file owned by
    // root (or by the running user) and writable by nobody else; otherwise, or
    // when a line is malformed, nothing is taken from it and false is returned.
    bool LoadFile(const std::filesystem::path& file);
};

// The settings file: $KELM_OBJECT_KEYS_FILE, else /etc/kelm/object-keys.conf.
std::filesystem::path ObjectKeySettingsPath();

// The process's settings, loaded on first use.
ObjectKeySettings ObjectKeys();
// Replaces the process's settings (tests, and a host that keeps them elsewhere).
void SetObjectKeys(const ObjectKeySettings& settings);

// A key-store slot (0..3); none when the slot is out of range, the store's
// CRC-32 does not match, or the slot is all zero.
std::optional<ObjectKey> KeyStoreSlot(int slot);

// The key an object type is enciphered with; none for types without a key.
std::optional<ObjectKey> ObjectKeyForType(uint8_t type);
