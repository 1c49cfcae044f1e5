// Fuzzes the firmware store over a store file made of the input: the agent
// opens it at start-up, then looks a device's reply and an object up, stores
// both, reads them back and runs the cleaner's pass. Whatever the file holds,
// every call must return (a damaged file is set aside and made afresh), and
// once damage has surfaced, what the store says it stored comes back.
#include <stdlib.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/Logger.h"
#include "update/store/FirmwareLocalStore.h"
#include "update/store/LocalFirmwareDB.h"

namespace {

using Zuv::Service::CFirmwareLocalStore;
using Zuv::Service::CLocalFirmwareDB;

// Formats every record, as a real log client does, and keeps nothing.
class FormattingLog final : public ZR480::Greyfin::ILogClient {
public:
    bool IsLevelEnabled(unsigned) override { return true; }
    int WriteRecordV(bool isWarning, unsigned level, const unsigned char* data, int size,
                     const char* format, va_list args) override KELM_PRINTF(6, 0);
};

int FormattingLog::WriteRecordV(bool, unsigned, const unsigned char*, int, const char* format,
                                va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    return 0;
}

// A clock that stands still, so that what is stored stays fresh.
class FixedTiming final : public Zuv::Service::StoreTiming {
public:
    std::chrono::system_clock::time_point Now() const override {
        return std::chrono::system_clock::time_point(std::chrono::hours(490'000));
    }
};

// In memory where the system offers it: the store syncs what it writes, and
// the disk, not the store, would be what is measured.
const std::filesystem::path& Folder() {
    static const struct Scratch {
        std::filesystem::path path;
        Scratch() {
            std::error_code error;
            std::string pattern =
                std::filesystem::is_directory("/dev/shm", error) ? "/dev/shm" : "/tmp";
            pattern += "/store-file-fuzz-XXXXXX";
            if (!mkdtemp(pattern.data())) std::abort();
            path = pattern;
        }
        ~Scratch() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } scratch;
    return scratch.path;
}

void EmptyFolder() {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(Folder(), ignored))
        std::filesystem::remove_all(entry.path(), ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    EmptyFolder();
    const std::filesystem::path file = Folder() / "zuv1.bin";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) std::abort();
    }
    static FormattingLog log;
    static const FixedTiming timing;
    const std::wstring uin = L"NVX-001-00000042";
    const std::vector<unsigned char> object = {'K', 'E', 'L', 'M', 0, 1, 2, 0xFF};

    // No other connection holds the file: a short busy wait is never used up.
    CLocalFirmwareDB database(file.wstring(), &log, std::chrono::milliseconds(10));
    CFirmwareLocalStore store(&database, 24, &log, timing);
    std::string reply;
    std::vector<unsigned char> bytes;
    store.HasInfo(uin);
    store.GetInfo(uin, reply);
    store.GetBinaryObject(11, bytes);
    store.Clear(24);

    // The first round may be the one that finds the damage and loses what
    // it stored; the second one runs on the fresh file.
    const auto roundTrip = [&] {
        const bool infoKept =
            !store.StoreInfo(uin, "<reply/>") || (store.GetInfo(uin, reply) && reply == "<reply/>");
        const bool objectKept = !store.StoreBinaryObject(11, object) ||
                                (store.GetBinaryObject(11, bytes) && bytes == object);
        return infoKept && objectKept;
    };
    if (!roundTrip() && !roundTrip()) std::abort();
    store.Clear(0);
    return 0;
}
