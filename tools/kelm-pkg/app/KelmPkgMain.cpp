// kelm-pkg: writes a firmware package for a data file.
//
//   kelm-pkg [--type N] [--name TEXT] [--version N] [--address N] [--alloc N]
//            [--flags N] [--uncompressed N] [--crc N] DATA_FILE PACKAGE_FILE
//
// Numbers are decimal or 0x-prefixed hex. The uncompressed size defaults to
// the data's size and the CRC-32 to the data's own; the type defaults to 2 (firmware).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "device_link/FirmwarePackage.h"
#include "foundation/FileUtils.h"

namespace {

// Returns the exit status so that main can report and leave in one statement: 2 stands for a wrong
// command line, while failures with files or the package give 1.
int Usage(const std::string& problem) {
    std::cerr
        << "kelm-pkg: " << problem << "\n"
        << "usage: kelm-pkg [--type N] [--name TEXT] [--version N] [--address N] [--alloc N]\n"
        << "                [--flags N] [--uncompressed N] [--crc N] DATA_FILE PACKAGE_FILE\n";
    return 2;
}

std::optional<uint32_t> ParseNumber(const std::string& text) {
    // strtoull accepts a minus sign and wraps the value round, so a leading one is turned away
    // before the conversion.
    if (text.empty() || text[0] == '-') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    // Three separate failures: errno reports a value beyond 64 bits, a character left at `end`
    // catches "5x" as well as text with no number in it, and the comparison stops values such as
    // 0x100000000 that do not fit 32 bits.
    if (errno != 0 || *end != '\0' || value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<uint32_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
    // Maps each numeric option to the field it sets, so one lookup and one assignment in the loop
    // serve them all; a new numeric option needs only a line here. The name is text and is handled
    // apart.
    std::map<std::string, uint32_t Nvx::Hw::binary_object::*> numberOptions = {
        {"--type", &Nvx::Hw::binary_object::Type},
        {"--version", &Nvx::Hw::binary_object::ulVersion},
        {"--address", &Nvx::Hw::binary_object::ulAddress},
        {"--alloc", &Nvx::Hw::binary_object::ulAllocSize},
        {"--flags", &Nvx::Hw::binary_object::ulFlags},
        {"--uncompressed", &Nvx::Hw::binary_object::ulUncompressedSize},
        {"--crc", &Nvx::Hw::binary_object::ulCRC32},
    };
    Nvx::Hw::binary_object object;
    object.Type = 2;
    // Whether an option was given is kept separately, because 0 is a valid value: "--crc 0" must
    // not be replaced by the computed checksum.
    bool uncompressedGiven = false;
    bool crcGiven = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // True when the argument does not begin with "--". Such arguments are collected as files,
        // so options may stand before, between or after the two names.
        if (arg.rfind("--", 0) != 0) {
            files.push_back(arg);
            continue;
        }
        if (i + 1 >= argc) return Usage(arg + " needs a value");
        // The next argument is the value whatever it looks like: "--name --type" sets the name to
        // "--type".
        const std::string value = argv[++i];
        if (arg == "--name") {
            object.strName = value;
            continue;
        }
        const auto option = numberOptions.find(arg);
        if (option == numberOptions.end()) return Usage("unknown option " + arg);
        const std::optional<uint32_t> number = ParseNumber(value);
        // The type has a narrower range than the other numbers: 255 is accepted and 256 is not.
        if (!number || (arg == "--type" && *number > 0xFF))
            return Usage("bad value for " + arg + ": " + value);
        object.*(option->second) = *number;
        uncompressedGiven |= arg == "--uncompressed";
        crcGiven |= arg == "--crc";
    }
    if (files.size() != 2) return Usage("a data file and a package file are needed");

    std::vector<unsigned char> data;
    if (!ZR480::Utilities::ReadFileBytes(files[0], data)) {
        std::cerr << "kelm-pkg: cannot read " << files[0] << "\n";
        return 1;
    }
    object.data = std::move(data);
    // The defaults come from the data, so they can be filled in only after the file has been read,
    // and before the package is written from the object.
    if (!uncompressedGiven) object.ulUncompressedSize = static_cast<uint32_t>(object.data.size());
    if (!crcGiven) object.ulCRC32 = Nvx::Hw::Crc32(object.data.data(), object.data.size());

    std::vector<uint8_t> package;
    try {
        package = Nvx::Hw::FirmwarePackage::Write(object);
    } catch (const std::exception& e) {
        std::cerr << "kelm-pkg: " << e.what() << "\n";
        return 1;
    }
    // Opened only now, because trunc empties an existing file: a wrong argument, an unreadable
    // data file or a failed build leaves an earlier package untouched.
    std::ofstream out(files[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(package.data()),
              static_cast<std::streamsize>(package.size()));
    // A failed open or write leaves the stream in a failed state, so this one test after the flush
    // covers those as well as the flush itself.
    if (!out.flush()) {
        std::cerr << "kelm-pkg: cannot write " << files[1] << "\n";
        return 1;
    }
    std::cout << files[1] << ": " << package.size() << " bytes\n";
    return 0;
}
