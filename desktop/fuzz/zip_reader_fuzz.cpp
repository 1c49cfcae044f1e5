// The update package reader over any bytes: the archive is listed and
// unpacked into a private folder, which is removed afterwards.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "desktop/ZipReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    char folder[] = "/tmp/zip-fuzz-XXXXXX";
    if (!mkdtemp(folder)) return 0;
    const std::filesystem::path root(folder);
    std::filesystem::create_directory(root / "out");
    {
        std::ofstream(root / "in.zip", std::ios::binary)
            .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    NvxUpdate::ZipReader reader;
    if (reader.Open(root / "in.zip")) {
        reader.ListEntries();
        NvxUpdate::zip_extract_options options;
        options.protectedFile = root / "out" / "program";
        options.limits.maxTotalBytes = 1024 * 1024;
        reader.ExtractTo(root / "out", options);
    }
    std::filesystem::remove_all(root);
    return 0;
}
