// Hex text of byte vectors: upper-case pairs, optionally blank-separated, and
// the lenient reader used for stored and logged hex.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ZR480::Utilities {

// Two upper-case hex digits per byte; `spaced` puts one blank between pairs.
std::string BytesToHex(const unsigned char* data, std::size_t size, bool spaced);
std::string BytesToHex(const std::vector<unsigned char>& data, bool spaced);

// Reads pairs of hex digits (either case), skipping the separators blank, tab,
// ":", ",", CR, LF and "%". Stops at any other character, keeping the bytes
// read so far; an odd number of digits gives an empty vector, as does null.
std::vector<unsigned char> HexToBytes(const char* text);

}  // namespace ZR480::Utilities
