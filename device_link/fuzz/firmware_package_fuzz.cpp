// Fuzzes the firmware package format: a package from the server or the store
// is parsed with its checks. The object of a package that passes is written
// again; that package must pass, give back the same data, and write to the
// very same bytes once more.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "device_link/FirmwarePackage.h"

using Nvx::Hw::FirmwarePackage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    const FirmwarePackage package = FirmwarePackage::Parse(bytes);
    if (package.IsValid() != (FirmwarePackage::Check(bytes) == FirmwarePackage::Fault::None)) {
        std::abort();
    }
    // Reading never looks past the bytes, checked or not.
    if (FirmwarePackage::ReadObject(bytes).data.size() > size) std::abort();
    if (!package.IsValid()) return 0;

    const std::vector<uint8_t> written = FirmwarePackage::Write(package.Object());
    const FirmwarePackage again = FirmwarePackage::Parse(written);
    if (!again.IsValid() || again.Object().data != package.Object().data) std::abort();
    if (FirmwarePackage::Write(again.Object()) != written) std::abort();
    return 0;
}
