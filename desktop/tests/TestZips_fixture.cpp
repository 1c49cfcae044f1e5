// Test archives written through minizip's zip side.
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "desktop/tests/TestZips.h"

namespace NvxUpdate::testing {

// Entries with no recorded value go through minizip's usual deflate path, which works out size and
// checksum itself. Setting either value switches the entry to raw mode, where the closing call
// supplies both. MakeTestZip runs this same writer on a temporary file and returns the bytes. A
// failed open or write throws std::runtime_error.
void WriteTestZip(const std::filesystem::path& path, const std::vector<test_zip_entry>& entries) {
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip) throw std::runtime_error("zipOpen64 " + path.string());
    for (const test_zip_entry& entry : entries) {
        const bool lying = entry.recordedSize || entry.recordedCrc;
        zip_fileinfo info{};
        const int opened = zipOpenNewFileInZip2_64(
            zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, lying ? 0 : Z_DEFLATED,
            lying ? 0 : Z_DEFAULT_COMPRESSION, lying ? 1 : 0, 1);
        if (opened != ZIP_OK) throw std::runtime_error("zipOpenNewFileInZip " + entry.name);
        if (!entry.data.empty() &&
            zipWriteInFileInZip(zip, entry.data.data(), static_cast<unsigned>(entry.data.size())) !=
                ZIP_OK)
            throw std::runtime_error("zipWriteInFileInZip " + entry.name);
        if (lying) {
            const uLong trueCrc =
                crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()), entry.data.size());
            // Either value can lie alone: "abc" with recordedSize 10 records size 10 beside the
            // true checksum of "abc".
            zipCloseFileInZipRaw64(zip, entry.recordedSize.value_or(entry.data.size()),
                                   entry.recordedCrc.value_or(trueCrc));
        } else {
            zipCloseFileInZip(zip);
        }
    }
    zipClose(zip, nullptr);
}

std::string MakeTestZip(const std::vector<test_zip_entry>& entries) {
    // mkstemp replaces the X's in place, so this must be a writable array; afterwards it holds the
    // file's path.
    char pattern[] = "/tmp/test-zip-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0) throw std::runtime_error("mkstemp");
    close(fd);
    WriteTestZip(pattern, entries);
    std::ifstream in(pattern, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(pattern);
    return bytes;
}

}  // namespace NvxUpdate::testing
