// Gathers one reply frame of the control's direct link from the bytes of the
// line, one at a time: bytes before a start byte are dropped, escapes are
// undone as they arrive, and the frame is complete once it holds its length
// byte plus five bytes. Only the short frame form (one length byte, one CRC
// byte) is understood; a start byte inside a frame is taken as data. An
// escape byte followed by anything but its two continuations breaks the
// frame: the reader drops it and looks for the next start byte, which may be
// the byte that broke it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace AxPraxo {

class ReplyFrameReader {
public:
    // Broken: the byte ended the frame so far as invalid (a broken escape).
    enum class Step { Dropped, Taken, Complete, Broken };

    Step Feed(uint8_t byte);
    // The frame so far: start byte, address, type, length, payload, CRC.
    const std::vector<uint8_t>& Frame() const { return frame_; }
    void Reset();

private:
    std::vector<uint8_t> frame_;
    bool escapePending_ = false;
    std::optional<size_t> total_;
};

// The payload of a complete frame when it answers `command` and its CRC-8
// (over every byte before it) holds; nothing otherwise. A frame of five bytes
// or fewer is no answer.
std::optional<std::vector<uint8_t>> AcceptReply(const std::vector<uint8_t>& frame, uint8_t command);

}  // namespace AxPraxo
