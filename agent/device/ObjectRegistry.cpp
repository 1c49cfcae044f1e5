/*
 * Reads object descriptors from raw registry bytes without trusting the count they announce.
 */
#include "agent/device/ObjectRegistry.h"

#include "device_link/ByteOrder.h"

namespace Nvx::Hw {

std::vector<binary_object> ReadObjectRegistry(std::span<const uint8_t> data) {
    std::vector<binary_object> objects;
    const size_t count = data.size() >= kRegistryCountOffset + 2
                             ? praxo_wire::GetU16(&data[kRegistryCountOffset])
                             : 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t offset = kRegistryFirstDescriptor + i * binary_object::kDescriptorSize;
        // With 140 bytes, descriptors at 15 and 76 fit, but one at 137 would end at 198, so
        // reading stops after two.
        if (offset + binary_object::kDescriptorSize > data.size()) break;
        objects.push_back(ReadObjectDescriptor(&data[offset]));
    }
    return objects;
}

}  // namespace Nvx::Hw
