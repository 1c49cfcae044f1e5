// The firmware local store: ageing of stored replies and objects in hours.
#include "update/store/FirmwareLocalStore.h"

#include <set>

#include "foundation/Logger.h"
#include "foundation/TextUtils.h"

namespace Zuv::Service {

namespace {

constexpr unsigned kLogLevel = 88;

// Bytes and Text copy one char to one byte and back without any conversion, so NUL bytes and
// non-ASCII text survive the round trip.
std::vector<unsigned char> Bytes(const std::string& text) { return {text.begin(), text.end()}; }
std::string Text(const std::vector<unsigned char>& bytes) { return {bytes.begin(), bytes.end()}; }

// The database key of a UIN: each character as one byte. A character that is
// NUL or does not fit in a byte would let two UINs share a key, so such a UIN
// has no key.
bool KeyOf(const std::wstring& uin, std::string& key) {
    // When the answer is false, key holds the characters before the refused one and must not be
    // used.
    key.clear();
    key.reserve(uin.size());
    for (wchar_t c : uin) {
        // Cut to one byte, 0x141 would become 0x41 and share the key of "A". The cast to unsigned
        // turns a negative wchar_t into a large value, which is refused as well.
        if (c == L'\0' || static_cast<std::uint32_t>(c) > 0xFF) return false;
        key.push_back(static_cast<char>(c));
    }
    return true;
}

}  // namespace

// logger may be null and is tested before each use; database is used without a test and must not
// be. timing is kept as a reference, so it must outlive the store.
CFirmwareLocalStore::CFirmwareLocalStore(CLocalFirmwareDB* database, std::uint32_t expiryHours,
                                         ZR480::Greyfin::ILogClient* logger,
                                         const StoreTiming& timing)
    : database_(database), expiry_(expiryHours), logger_(logger), timing_(timing) {}

CLocalFirmwareDB::info_row CFirmwareLocalStore::_encode_info_record(const info_record& record) {
    CLocalFirmwareDB::info_row row;
    // The UIN is written twice, as the plain look-up key and as bytes in field_2. GetInfo and
    // Clear compare the two to notice a row whose content does not belong to its key.
    row.field_1 = record.uin;
    row.field_2 = Bytes(record.uin);
    row.field_3 = Bytes(record.info);
    row.field_4 = Bytes(HourNumberText(record.creation_hours));
    return row;
}

CFirmwareLocalStore::info_record CFirmwareLocalStore::_decode_info_row(
    const CLocalFirmwareDB::info_row& row) {
    // The UIN comes from field_2, not from the key column. Taken from field_1, the comparison in
    // Clear could not fail.
    return {Text(row.field_2), Text(row.field_3), ParseHourNumber(Text(row.field_4))};
}

bool CFirmwareLocalStore::keyFor(const char* operation, const std::wstring& uin, std::string& key) {
    if (KeyOf(uin, key)) return true;
    if (logger_) {
        logger_->Warning(kLogLevel,
                         "Zuv::Service::CFirmwareLocalStore::%s() - UIN %s does not fit a key",
                         operation, ZR480::Utilities::ToUtf8(uin).c_str());
    }
    return false;
}

HourNumber CFirmwareLocalStore::currentHours() const { return HourNumberOf(timing_.Now()); }

void CFirmwareLocalStore::SetExpiry(std::uint32_t expiryHours) {
    std::lock_guard guard(lock_);
    // Used by the next GetInfo or GetBinaryObject. Stored stamps are not changed, and Clear goes
    // by its own argument instead.
    expiry_ = expiryHours;
}

// Tells presence only. Neither the age nor the stored UIN is checked, so GetInfo may still refuse
// an entry that is reported here.
bool CFirmwareLocalStore::HasInfo(const std::wstring& uin) {
    std::lock_guard guard(lock_);
    std::string key;
    if (!keyFor("HasInfo", uin, key)) return false;
    CLocalFirmwareDB::info_row row;
    return database_->SelectInfo(key, row) > 0;
}

bool CFirmwareLocalStore::StoreInfo(const std::wstring& uin, const std::string& info) {
    std::lock_guard guard(lock_);
    std::string key;
    if (!keyFor("StoreInfo", uin, key)) return false;
    if (logger_)
        logger_->Trace(kLogLevel, "Zuv::Service::CFirmwareLocalStore::StoreInfo() - UIN: %s",
                       key.c_str());
    // Delete and insert take effect together, so a failed insert keeps the old reply.
    if (!database_->BeginTransaction()) return false;
    CLocalFirmwareDB::info_row existing;
    // Each step below runs only if those before it succeeded. With no row found there is nothing
    // to delete, and the insert follows directly.
    bool stored = database_->SelectInfo(key, existing) == 0 || database_->DeleteInfo(key);
    stored = stored && database_->InsertInfo(_encode_info_record({key, info, currentHours()}));
    // Read back before the commit, so a row that cannot be found again is still rolled back and
    // the former reply returns.
    stored = stored && foundAgain("StoreInfo", database_->SelectInfo(key, existing) > 0);
    stored = stored && database_->CommitTransaction();
    // Also needed after a failed commit, which leaves the database's count of open transactions
    // raised. While that count is above zero a damaged file is not replaced; the rollback lowers
    // it and lets the renewal go ahead.
    if (!stored) database_->RollbackTransaction();
    return stored;
}

bool CFirmwareLocalStore::GetInfo(const std::wstring& uin, std::string& info) {
    std::lock_guard guard(lock_);
    std::string key;
    if (!keyFor("GetInfo", uin, key)) return false;
    if (logger_)
        logger_->Trace(kLogLevel, "Zuv::Service::CFirmwareLocalStore::GetInfo() - UIN: %s",
                       key.c_str());
    CLocalFirmwareDB::info_row row;
    // 0 stands for a missing row and for a failed query alike. info is left untouched on each path
    // that returns false.
    if (database_->SelectInfo(key, row) == 0) {
        if (logger_) {
            logger_->Warning(
                kLogLevel,
                "Zuv::Service::CFirmwareLocalStore::GetInfo() - failed to select info from db");
        }
        return false;
    }
    const info_record record = _decode_info_row(row);
    if (record.uin != key) {
        if (logger_) {
            logger_->Warning(kLogLevel,
                             "Zuv::Service::CFirmwareLocalStore::GetInfo() - stored UIN %s does "
                             "not match key %s, "
                             "local store is emptied",
                             record.uin.c_str(), key.c_str());
        }
        // This drops and recreates both tables, so the stored binary objects go along with the
        // replies.
        database_->_create_tables();
        return false;
    }
    // A hit does not restart the age, unlike in GetBinaryObject: a reply expires counted from when
    // it was stored, however often it is read.
    if (IsFresh(record.creation_hours, currentHours(), expiry_)) {
        info = record.info;
        return true;
    }
    if (logger_)
        logger_->Warning(kLogLevel,
                         "Zuv::Service::CFirmwareLocalStore::GetInfo() - firmware expired");
    database_->DeleteInfo(key);
    return false;
}

bool CFirmwareLocalStore::StoreBinaryObject(std::uint32_t id,
                                            const std::vector<unsigned char>& bytes) {
    std::lock_guard guard(lock_);
    CLocalFirmwareDB::binary_object_row row{id, bytes, Bytes(HourNumberText(currentHours()))};
    // field_1 of table_2 has no UNIQUE constraint, so inserting an id that is already there would
    // add a second row instead of failing. The find reads the row id alone and does not load the
    // object.
    const bool written = database_->FindBinaryObject(row.field_1) > 0
                             ? database_->UpdateBinaryObject(row)
                             : database_->InsertBinaryObject(row);
    // Confirms that a row with this id is found; the bytes are not compared.
    return written && foundAgain("StoreBinaryObject", database_->FindBinaryObject(row.field_1) > 0);
}

// Callers reach this through &&, after a write that reported success. A failed write therefore
// does not bring this warning on top of its own.
bool CFirmwareLocalStore::foundAgain(const char* operation, bool found) {
    // A file that takes rows and cannot find them again would answer every
    // later look-up with nothing: what was written does not count as stored.
    if (!found && logger_) {
        logger_->Warning(kLogLevel,
                         "Zuv::Service::CFirmwareLocalStore::%s() - what was written cannot be "
                         "read back",
                         operation);
    }
    return found;
}

bool CFirmwareLocalStore::GetBinaryObject(std::uint32_t id, std::vector<unsigned char>& bytes) {
    std::lock_guard guard(lock_);
    if (logger_) {
        logger_->Trace(kLogLevel, "Zuv::Service::CFirmwareLocalStore::GetBinaryObject() - ID: %d",
                       static_cast<int>(id));
    }
    CLocalFirmwareDB::binary_object_row row;
    if (database_->SelectBinaryObject(id, row) == 0) {
        if (logger_) {
            logger_->Warning(kLogLevel,
                             "Zuv::Service::CFirmwareLocalStore::GetBinaryObject() - failed to "
                             "select binary object from db");
        }
        return false;
    }
    // Taken once, so the freshness test and the new stamp use the same hour. With an expiry of 48,
    // an object stamped 100 and read at 130 is stamped 130; a second read in hour 130 writes
    // nothing.
    const HourNumber now = currentHours();
    const HourNumber stored = ParseHourNumber(Text(row.field_3));
    if (IsFresh(stored, now, expiry_)) {
        bytes = std::move(row.field_2);
        if (logger_) {
            logger_->Trace(kLogLevel,
                           "Zuv::Service::CFirmwareLocalStore::GetBinaryObject() - firmware "
                           "creation time updated");
        }
        // An object used at least once per expiry period never expires. The
        // age column alone is written, and only when the hour has moved on:
        // SQLite rewrites the row for any update, object bytes included.
        if (stored != now)
            database_->UpdateBinaryObjectCreationTime(id, Bytes(HourNumberText(now)));
        // The result of the stamp update is not looked at: the caller has the bytes, and a failed
        // update just leaves the older age in place.
        return true;
    }
    if (logger_)
        logger_->Warning(kLogLevel,
                         "Zuv::Service::CFirmwareLocalStore::GetBinaryObject() - firmware expired");
    database_->DeleteBinaryObject(id);
    return false;
}

bool CFirmwareLocalStore::Clear(std::int64_t expiryHours) {
    std::lock_guard guard(lock_);
    // One hour serves both walks, so replies and objects are judged alike even if the clock moves
    // on in between.
    const HourNumber now = currentHours();

    bool deletesDone = true;
    bool rowMismatch = false;
    const bool infoWalked =
        database_->SelectInfoAndProcessData([&](CLocalFirmwareDB::info_row& row, bool& stop) {
            const info_record record = _decode_info_row(row);
            // Here field_1 comes straight from the table, as no key was asked for. A mismatch
            // stops the walk at once, since the whole store is emptied below.
            if (record.uin != row.field_1) {
                rowMismatch = true;
                stop = true;
                return;
            }
            if (!IsFresh(record.creation_hours, now, expiryHours)) {
                if (logger_) {
                    logger_->Trace(kLogLevel,
                                   "Zuv::Service::CFirmwareLocalStore::Clear() - firmware for %s "
                                   "expired and will be deleted",
                                   record.uin.c_str());
                }
                // The delete stands first in the expression so that it runs whatever deletesDone
                // holds. A delete that fails inside the database also makes the walk end with
                // false.
                deletesDone = database_->DeleteInfo(row.field_1) && deletesDone;
            }
        });
    if (rowMismatch) {
        // Emptied only once the walk is over: a table cannot be dropped while
        // a query still reads it.
        if (logger_) {
            logger_->Warning(
                kLogLevel,
                "Zuv::Service::CFirmwareLocalStore::Clear() - stored UIN does not match its key, "
                "local store is emptied");
        }
        database_->_create_tables();
        // A walk stopped by the mismatch still counts as done. The object walk is skipped because
        // both tables have just been rebuilt.
        return infoWalked;
    }

    // Ids are collected first and deleted together after the walk, in batches under one savepoint.
    // The set keeps an id once even if several rows carry it.
    std::set<std::int64_t> expired;
    // Reads just the key and stamp columns, so field_2 is empty in these rows and the object bytes
    // are not loaded.
    const bool objectsWalked = database_->SelectBinaryObjectStampsAndProcessData(
        [&](CLocalFirmwareDB::binary_object_row& row, bool&) {
            if (!IsFresh(ParseHourNumber(Text(row.field_3)), now, expiryHours))
                expired.insert(row.field_1);
        });
    // The objects are deleted only if all earlier steps succeeded; otherwise they stay for a later
    // Clear. An empty set counts as success.
    return infoWalked && deletesDone && objectsWalked && database_->DeleteBinaryObjects(expired);
}

}  // namespace Zuv::Service
