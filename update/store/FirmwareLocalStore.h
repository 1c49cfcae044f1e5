// What the agent keeps of the update server's answers for offline updates and
// to avoid downloading an object twice: the information reply per device UIN
// and the bytes of firmware objects per object id, each stamped with the hour
// it was stored. Entries older than the expiry are dropped when read and by
// Clear, which the cleaner thread runs every hour.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "update/store/LocalFirmwareDB.h"
#include "update/store/StoreTiming.h"

namespace ZR480::Greyfin {
class ILogClient;
}

namespace Zuv::Service {

class CFirmwareLocalStore {
public:
    struct info_record {
        std::string uin;
        std::string info;  // the information reply as received
        HourNumber creation_hours = 0;
    };

    // database is not owned; timing gives the clock (tests move it).
    CFirmwareLocalStore(CLocalFirmwareDB* database, std::uint32_t expiryHours,
                        ZR480::Greyfin::ILogClient* logger,
                        const StoreTiming& timing = DefaultStoreTiming());
    CFirmwareLocalStore(const CFirmwareLocalStore&) = delete;
    CFirmwareLocalStore& operator=(const CFirmwareLocalStore&) = delete;

    // A UIN is refused (false) when one of its characters is NUL or does not
    // fit in one byte, as it could not be told apart from another UIN's key.
    bool HasInfo(const std::wstring& uin);
    // Replaces a stored reply in one transaction: on failure the old one stays.
    // The two stores answer true only when what they wrote is found again.
    bool StoreInfo(const std::wstring& uin, const std::string& info);
    // True only with a fresh entry; an expired one is deleted.
    bool GetInfo(const std::wstring& uin, std::string& info);

    bool StoreBinaryObject(std::uint32_t id, const std::vector<unsigned char>& bytes);
    // True only with a fresh entry, whose age then starts again.
    bool GetBinaryObject(std::uint32_t id, std::vector<unsigned char>& bytes);

    // Removes every entry that is expired by the given expiry; false when the
    // database could not be walked or the deletes failed.
    bool Clear(std::int64_t expiryHours);

    void SetExpiry(std::uint32_t expiryHours);

    // For callers that ask the database directly: they hold this lock while
    // doing so. It is re-entrant, so store calls may be made while it is held.
    std::recursive_mutex& Lock() { return lock_; }
    CLocalFirmwareDB* Database() { return database_; }

private:
    static CLocalFirmwareDB::info_row _encode_info_record(const info_record& record);
    static info_record _decode_info_row(const CLocalFirmwareDB::info_row& row);

    // The database key of a UIN; false, with a warning, for a UIN that has none.
    bool keyFor(const char* operation, const std::wstring& uin, std::string& key);
    HourNumber currentHours() const;
    // `found`: whether what was just written is found again; a warning when not.
    bool foundAgain(const char* operation, bool found);

    CLocalFirmwareDB* database_;
    std::uint32_t expiry_;
    std::recursive_mutex lock_;
    ZR480::Greyfin::ILogClient* logger_;
    const StoreTiming& timing_;
};

}  // namespace Zuv::Service
