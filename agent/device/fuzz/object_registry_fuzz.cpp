// Fuzzes the reading of a device's object registry: the input is the
// registry's bytes as the device sends them. The objects read are never more
// than the registry counts or its bytes hold, and each descriptor reads back
// the same once written again; the log dump of the list takes any of them.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "agent/device/DeviceDumps.h"
#include "agent/device/ObjectRegistry.h"

using namespace Nvx::Hw;

namespace {

bool SameDescriptor(const binary_object& a, const binary_object& b) {
    return a.Type == b.Type && a.strName == b.strName && a.ulVersion == b.ulVersion &&
           a.ulAddress == b.ulAddress && a.ulSize == b.ulSize &&
           a.ulUncompressedSize == b.ulUncompressedSize && a.ulAllocSize == b.ulAllocSize &&
           a.ulFlags == b.ulFlags && a.ulCRC32 == b.ulCRC32;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxRegistrySize) return 0;
    const std::vector<binary_object> objects = ReadObjectRegistry({data, size});
    const size_t counted = size >= kRegistryCountOffset + 2
                               ? (data[kRegistryCountOffset] | data[kRegistryCountOffset + 1] << 8)
                               : 0;
    const size_t room = size > kRegistryFirstDescriptor
                            ? (size - kRegistryFirstDescriptor) / binary_object::kDescriptorSize
                            : 0;
    if (objects.size() > counted || objects.size() > room) std::abort();
    if (objects.size() != counted && objects.size() != room) std::abort();
    for (const binary_object& object : objects) {
        if (!object.data.empty()) std::abort();
        const auto descriptor = object.ToDescriptor();
        if (!SameDescriptor(ReadObjectDescriptor(descriptor.data()), object)) std::abort();
    }
    (void)DumpBinaryObjectList(objects);
    return 0;
}
