// Fuzzes the way a scan from a device becomes a file: a session whose free
// fields come from the input names the file, the device's bytes are stored
// under that name, and the upload's reader reads them back. The file lies
// directly in the session folder, carries the scan's time in its name, and
// holds exactly the device's bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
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

// A field of the input: its length byte, then that many bytes (or what is
// left). Fields stay short enough for the file name to fit a file system's.
std::string TakeField(const uint8_t*& data, size_t& size) {
    if (size == 0) return {};
    const size_t length = std::min<size_t>(data[0] % 64, size - 1);
    std::string field(reinterpret_cast<const char*>(data + 1), length);
    data += 1 + length;
    size -= 1 + length;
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

    const auto stored = Praxo::StoreScanFile(folder, session.MakeScanFileName(at), scan);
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
