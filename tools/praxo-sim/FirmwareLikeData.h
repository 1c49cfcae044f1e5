// Bytes that look like a device's code for transfer tests and benchmarks:
// short repeated instruction patterns with varying operands, so that they
// compress about as well as real firmware does. The same seed gives the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

std::vector<uint8_t> FirmwareLikeData(size_t size, uint32_t seed = 11);
