// Fuzzes the reader of the object-keys settings file: the input is the file,
// written private to the user as the reader demands. Whatever it holds,
// reading returns; a file it refuses changes nothing, and the settings it
// takes give every object type its key or none without fault.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "device_link/ObjectKeys.h"
#include "platform/testing/TestSandbox.h"

namespace {

bool Same(const ObjectKeySettings& a, const ObjectKeySettings& b) {
    return a.passPhraseA == b.passPhraseA && a.passPhraseB == b.passPhraseB &&
           a.keyStore == b.keyStore;
}

const std::filesystem::path& File() {
    static const platform::testing::TestSandbox sandbox("object-keys-fuzz");
    static const std::filesystem::path file = sandbox.Path() / "object-keys.conf";
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A new file each time: truncating one makes the file system write it out.
    std::filesystem::remove(File());
    std::ofstream(File(), std::ios::binary)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    ::chmod(File().c_str(), 0600);
    const ObjectKeySettings shipped = ObjectKeySettings::Shipped();
    ObjectKeySettings settings = shipped;
    if (!settings.LoadFile(File())) {
        if (!Same(settings, shipped)) std::abort();
        return 0;
    }
    SetObjectKeys(settings);
    for (int type = 0; type < 256; ++type) ObjectKeyForType(static_cast<uint8_t>(type));
    return 0;
}
