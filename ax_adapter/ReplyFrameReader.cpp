#include "ax_adapter/ReplyFrameReader.h"

#include "device_link/Crc.h"
#include "device_link/Frame.h"

namespace AxPraxo {

void ReplyFrameReader::Reset() {
    frame_.clear();
    escapePending_ = false;
    total_.reset();
}

ReplyFrameReader::Step ReplyFrameReader::Feed(uint8_t byte) {
    if (escapePending_) {
        escapePending_ = false;
        if (byte != kEscapedStart && byte != kEscapedEscape) {
            // Kept, the escape would turn a later byte into the one before it
            // and give a frame that contradicts its own length.
            Reset();
            if (byte == kFrameStart) frame_.push_back(byte);
            return Step::Broken;
        }
        frame_.back() = byte == kEscapedStart ? kFrameStart : kFrameEscape;
    } else if (frame_.empty() && byte != kFrameStart) {
        return Step::Dropped;
    } else {
        frame_.push_back(byte);
        // The escape stays in the frame until the byte after it says what it was.
        escapePending_ = byte == kFrameEscape;
        if (escapePending_) return Step::Taken;
    }
    if (!total_ && frame_.size() == 4) total_ = size_t{frame_[3]} + 5;
    return total_ && frame_.size() == *total_ ? Step::Complete : Step::Taken;
}

std::optional<std::vector<uint8_t>> AcceptReply(const std::vector<uint8_t>& frame,
                                                uint8_t command) {
    if (frame.size() <= 5 || frame[2] != command) return std::nullopt;
    uint8_t crc = 0;
    for (size_t i = 0; i + 1 < frame.size(); ++i) crc = Crc8Update(frame[i], crc);
    if (crc != frame.back()) return std::nullopt;
    return std::vector<uint8_t>(frame.begin() + 4, frame.end() - 1);
}

}  // namespace AxPraxo
