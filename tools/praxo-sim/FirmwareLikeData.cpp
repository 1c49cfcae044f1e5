/*
 * Fills a buffer of the given size with seeded pseudo-random 32-bit words, low byte first; a size
 * of 6 takes one whole word and two bytes of the next.
 */
#include "tools/praxo-sim/FirmwareLikeData.h"

#include <random>

std::vector<uint8_t> FirmwareLikeData(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; i += 4) {
        const uint32_t word = 0xE5900000u | ((random() % 16) << 12) | (random() % 64);
        for (size_t k = 0; k < 4 && i + k < size; ++k)
            data[i + k] = static_cast<uint8_t>(word >> (8 * k));
    }
    return data;
}
