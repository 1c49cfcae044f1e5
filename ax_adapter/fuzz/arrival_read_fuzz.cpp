// Fuzzes the reading of what one page's control leaves for the others after
// reading an arrived device: the first input byte gives the length of the
// link stamp the reader expects, the next bytes are that stamp, the rest is
// the record. A record is taken only when it is exactly that stamp, a line
// end and a 49-byte block, and what is taken is written back the same way.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "ax_adapter/ArrivalReads.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t stampLength = std::min<size_t>(data[0], size - 1);
    const std::string stamp(reinterpret_cast<const char*>(data + 1), stampLength);
    const std::span<const uint8_t> record(data + 1 + stampLength, size - 1 - stampLength);
    const auto info = AxPraxo::DecodeArrivalRead(record, stamp);
    const bool wellFormed = !stamp.empty() &&
                            record.size() == stamp.size() + 1 + PF_DeviceInfo::kWireSize &&
                            std::string(record.begin(), record.begin() + stamp.size()) == stamp &&
                            record[stamp.size()] == '\n';
    if (info.has_value() != wellFormed) std::abort();
    if (!info) return 0;
    const std::string again = AxPraxo::EncodeArrivalRead(stamp, *info);
    const auto reread = AxPraxo::DecodeArrivalRead(
        std::span(reinterpret_cast<const uint8_t*>(again.data()), again.size()), stamp);
    if (!reread || reread->SerialText() != info->SerialText() || reread->ulDevID != info->ulDevID ||
        reread->devClass != info->devClass) {
        std::abort();
    }
    return 0;
}
