// Fuzzes the way a scan from a device becomes a file: a session whose free
// fields come from the input names the file, the device's bytes are stored
// under that name, and the upload's reader reads them back. The file lies
// directly in the session folder, carries the scan's time in its name, and
// holds exactly the device's bytes. The command pipe takes fields of any
// length, so a name may be longer than a file system holds: such a scan is
// not stored, and nothing is left behind.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>

#include "agent/tasks/ScanFileStore.h"
#include "foundation/TextUtils.h"
#include "platform/testing/TestSandbox.h"
#include "shared_messages/ScanFile.h"
#include "shared_messages/SessionData.h"

namespace {

using platform::testing::TestSandbox;

// A field of the input: its length in two bytes, then that many bytes (or
// what is left).
std::string TakeField(const uint8_t*& data, size_t& size) {
    if (size < 2) return {};
    const size_t length = std::min<size_t>(data[0] | data[1] << 8, size - 2);
    std::string field(reinterpret_cast<const char*>(data + 2), length);
    data += 2 + length;
    size -= 2 + length;
    return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const TestSandbox sandbox("scan-store-fuzz", TestSandbox::UserFolders::Inside);
    static const std::filesystem::path folder = sandbox.Path() / "session";
    std::filesystem::create_directories(folder);

    Zuv::Service::session_data session;
    session.currency = ZR480::Utilities::FromUtf8(TakeField(data, size));
    session.release_version = ZR480::Utilities::FromUtf8(TakeField(data, size));
    platform::SystemTime at{};
    at.wYear = 2026;
    at.wMonth = 12;
    at.wDay = 18;
    at.wMilliseconds = 7;
    const std::span<const uint8_t> scan(data, size);

    const std::wstring name = session.MakeScanFileName(at);
    const auto stored = Praxo::StoreScanFile(folder, name, scan);
    // The name is ASCII; it is written under a temporary name a suffix longer.
    static const size_t nameMax = static_cast<size_t>(::pathconf(folder.c_str(), _PC_NAME_MAX));
    if (name.size() + std::strlen(Zuv::Service::kUnfinishedFileSuffix) > nameMax) {
        if (stored || !std::filesystem::is_empty(folder)) std::abort();
        return 0;
    }
    if (!stored || stored->parent_path() != folder ||
        stored->extension() != Zuv::Service::kScanFileExtension) {
        std::abort();
    }
    const Zuv::Service::scan_data read(*stored);
    if (!read.valid || read.timestamp.wYear != 2026 || read.timestamp.wMilliseconds != 7 ||
        !std::equal(read.content.begin(), read.content.end(), scan.begin(), scan.end())) {
        std::abort();
    }
    std::filesystem::remove(*stored);
    return 0;
}
