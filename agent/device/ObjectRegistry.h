// The device's object registry, object 0 on the device: a u16 count at byte
// 8 and the descriptors of the stored objects, 61 bytes each, from byte 15.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "device_link/DeviceRecords.h"

namespace Nvx::Hw {

inline constexpr size_t kRegistryCountOffset = 8;
inline constexpr size_t kRegistryFirstDescriptor = 15;
// The most a registry can hold: 65535 descriptors after its header. A device
// announcing more is not believed.
inline constexpr uint32_t kMaxRegistrySize =
    kRegistryFirstDescriptor + 0xFFFFu * binary_object::kDescriptorSize;

// The descriptors the registry's bytes hold: as many as its count says, as
// far as the bytes go.
std::vector<binary_object> ReadObjectRegistry(std::span<const uint8_t> data);

}  // namespace Nvx::Hw
