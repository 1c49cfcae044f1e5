// Fuzzes the direct link's reply reader with the bytes of a serial line: a
// frame it calls complete holds exactly its length byte plus five bytes, a
// broken one is dropped, and an accepted reply's payload is the frame less its
// header and CRC.
#include <cstdint>
#include <cstdlib>

#include "ax_adapter/ReplyFrameReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    AxPraxo::ReplyFrameReader reader;
    for (size_t i = 0; i < size; ++i) {
        const auto step = reader.Feed(data[i]);
        // A broken frame leaves nothing, or the start byte that broke it.
        if (step == AxPraxo::ReplyFrameReader::Step::Broken && reader.Frame().size() > 1)
            std::abort();
        if (step != AxPraxo::ReplyFrameReader::Step::Complete) continue;
        const auto& frame = reader.Frame();
        if (frame.size() < 4 || frame.size() != size_t{frame[3]} + 5) std::abort();
        if (const auto payload = AxPraxo::AcceptReply(frame, frame[2])) {
            if (payload->size() != frame.size() - 5) std::abort();
        }
        reader.Reset();
    }
    return 0;
}
