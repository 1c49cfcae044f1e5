/*
 * Builds frames for the serial line and takes them apart again. One template builds both forms: it
 * writes the start byte, then the stuffed header, payload and check bytes, with a CRC-8 for the
 * short form and a CRC-16 for the long one. The receiver is a state machine fed by single bytes
 * through Feed or by blocks through FeedSome, which takes payload runs whole and leaves the rest
 * to Feed. Both work on the same state, so a frame may be split between calls at any byte.
 */
#include "device_link/Frame.h"

#include <algorithm>
#include <cstring>

#include "device_link/Crc.h"

namespace {

// The length of the longest prefix of [data, data + size) that needs no
// stuffing (holds neither a start byte nor an escape). Eight bytes are looked
// at together: a byte is 0xB4 or 0xB5 exactly when it matches 0xB4 in all but
// its lowest bit.
size_t PlainRun(const uint8_t* data, size_t size) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighBits = 0x8080808080808080ull;
    // The multiplication repeats the start byte in all eight lanes of the word.
    constexpr uint64_t kStarts = kOnes * kFrameStart;
    constexpr uint64_t kIgnoreLowBit = kOnes * 0xFE;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, data + i, sizeof word);
        const uint64_t marked = (word ^ kStarts) & kIgnoreLowBit;  // zero bytes are to be stuffed
        // Nonzero exactly when some byte of marked is zero: subtracting 1 from 0 sets the top bit,
        // and ~marked leaves out bytes that had it set already. For 0xB5 marked is 0 and the test
        // hits; for 0x34 it is 0x80, which ~marked rules out. It only tells that such a byte is in
        // the word, so byte order does not matter, and the loop below finds its position.
        if ((marked - kOnes) & ~marked & kHighBits) break;
    }
    while (i < size && (data[i] & 0xFE) != kFrameStart) ++i;
    return i;
}

// The count grows by the bytes written, not by the one byte taken, since it ends up as the frame's
// length on the line.
inline void PutStuffed(uint8_t byte, uint8_t*& out, uint16_t& outLength) {
    if (byte == kFrameStart || byte == kFrameEscape) {
        *out++ = kFrameEscape;
        *out++ = byte == kFrameStart ? kEscapedStart : kEscapedEscape;
        outLength += 2;
    } else {
        *out++ = byte;
        outLength += 1;
    }
}

// Runs that need no stuffing are copied whole; the CRC takes the block at once.
template <typename Crc, Crc (*Block)(const uint8_t*, size_t, Crc)>
void Stuff(const uint8_t* data, uint16_t count, uint8_t** out, uint16_t* outLength, Crc* running) {
    *running = Block(data, count, *running);
    // A local pointer moves along, and its distance from *out is added to the length at the end.
    // Up to two bytes are written for each one read, and nothing here checks for the end of the
    // buffer, so the caller must have made room.
    uint8_t* p = *out;
    size_t i = 0;
    while (i < count) {
        if ((data[i] & 0xFE) == kFrameStart) {
            *p++ = kFrameEscape;
            *p++ = data[i++] == kFrameStart ? kEscapedStart : kEscapedEscape;
            continue;
        }
        // At least 1, because data[i] was just found to need no stuffing, so each pass moves
        // forward.
        const size_t run = PlainRun(data + i, count - i);
        std::memcpy(p, data + i, run);
        p += run;
        i += run;
    }
    *outLength = static_cast<uint16_t>(*outLength + (p - *out));
    *out = p;
}

// Returns the number of bytes written, or a refusal code that DescribeFrameRefusal puts into
// words. The refusals come before the first write, so a refused call leaves the buffer as it was.
// The payload pointer is not read when the length is 0.
template <typename Crc, typename Update>
int Build(std::span<uint8_t> out, const void* payload, uint8_t address, uint8_t type,
          uint16_t length, bool longForm, Update update) {
    const uint16_t limit = longForm ? kMaxLongPayload : kMaxShortPayload;
    if (length > limit) return kFrameTooLong;
    if (address > kAddressMask) return kFrameBadAddress;
    if (out.size() < (longForm ? MaxLongFrameSize(length) : MaxShortFrameSize(length))) {
        return kFrameBufferTooSmall;
    }
    // The start byte goes out unstuffed, which lets a receiver tell it from data, but it still
    // counts in the CRC.
    uint8_t* p = out.data();
    *p++ = kFrameStart;
    uint16_t count = 1;
    Crc crc = update(kFrameStart, Crc{0});

    uint8_t header[4];
    uint16_t headerLength = 0;
    header[headerLength++] = longForm ? static_cast<uint8_t>(address | kLongFormFlag) : address;
    header[headerLength++] = type;
    // The length is that of the payload before stuffing, low byte first: 300 goes out as 0x2C,
    // 0x01.
    header[headerLength++] = static_cast<uint8_t>(length);
    if (longForm) header[headerLength++] = static_cast<uint8_t>(length >> 8);
    // The type of crc selects the overload, and with it the CRC-8 or the CRC-16.
    StuffBytes(header, headerLength, &p, &count, &crc);
    if (length > 0) StuffBytes(static_cast<const uint8_t*>(payload), length, &p, &count, &crc);

    // The check bytes are stuffed like everything else but are not part of the CRC.
    PutStuffed(static_cast<uint8_t>(crc), p, count);
    // The running CRC-16 is held byte-swapped, so sending its low bits first puts the true CRC's
    // high byte first on the line.
    if (longForm) PutStuffed(static_cast<uint8_t>(crc >> 8), p, count);
    return count;
}

}  // namespace

// Moves *out, *outLength and the CRC onward, so that successive calls continue one frame.
void StuffBytes(const uint8_t* data, uint16_t count, uint8_t** out, uint16_t* outLength,
                uint8_t* crc8) {
    Stuff<uint8_t, Crc8Block>(data, count, out, outLength, crc8);
}

void StuffBytes(const uint8_t* data, uint16_t count, uint8_t** out, uint16_t* outLength,
                uint16_t* crc16) {
    Stuff<uint16_t, Crc16Block>(data, count, out, outLength, crc16);
}

int BuildShortFrame(std::span<uint8_t> out, const void* payload, uint8_t address, uint8_t type,
                    uint16_t length) {
    return Build<uint8_t>(out, payload, address, type, length, false, Crc8Update);
}

int BuildLongFrame(std::span<uint8_t> out, const void* payload, uint8_t address, uint8_t type,
                   uint16_t length) {
    return Build<uint16_t>(out, payload, address, type, length, true, Crc16Update);
}

const char* DescribeFrameRefusal(int result) {
    switch (result) {
        case kFrameTooLong:
            return "payload over the frame's limit";
        case kFrameBadAddress:
            return "address above 0x7F";
        case kFrameBufferTooSmall:
            return "buffer too small for the frame";
        default:
            return "unknown reason";
    }
}

// The long form is used only for payloads that the short one cannot carry.
int BuildFrame(std::span<uint8_t> out, const void* payload, uint8_t address, uint8_t type,
               uint16_t length) {
    return length <= kMaxShortPayload ? BuildShortFrame(out, payload, address, type, length)
                                      : BuildLongFrame(out, payload, address, type, length);
}

FrameReceiver::FrameReceiver(uint16_t capacity, uint8_t ownAddress)
    : buffer_(capacity), ownAddress_(ownAddress) {}

// The CRCs and previousByte_ need no clearing, as the next start byte sets them anew. The last
// error stays readable.
void FrameReceiver::Reset() {
    state_ = Idle;
    index_ = 0;
    frameLength_ = 0;
}

// Depends on shortForm_, so it may be called only once the address byte has told the form.
void FrameReceiver::UpdateCrc(uint8_t byte) {
    if (shortForm_) {
        crc8_ = Crc8Update(byte, crc8_);
    } else {
        crc16_ = Crc16Update(byte, crc16_);
    }
}

// Back in Idle, the rest of the bad frame is reported as Outside until the next start byte.
FrameReceiver::Step FrameReceiver::Fail(Error error) {
    lastError_ = error;
    state_ = Idle;
    return Step::Error;
}

FrameReceiver::Step FrameReceiver::AfterLength() {
    index_ = 0;
    // The buffer is never written past: an announcement it cannot hold is a bad frame.
    if (frameLength_ > buffer_.size()) return Fail(Error::TooLong);
    // An empty payload goes straight to the check bytes, as PayloadByte would wait for a byte that
    // never belongs to it.
    state_ = frameLength_ != 0 ? PayloadByte : CheckLow;
    return Step::Taken;
}

// Needs at least one byte and no more than the payload still lacks; FeedSome ensures both. The run
// must hold no stuffed bytes, since it is copied as it stands.
void FrameReceiver::TakePayloadRun(const uint8_t* data, size_t size) {
    std::memcpy(buffer_.data() + index_, data, size);
    if (shortForm_) {
        crc8_ = Crc8Block(data, size, crc8_);
    } else {
        crc16_ = Crc16Block(data, size, crc16_);
    }
    index_ = static_cast<uint16_t>(index_ + size);
    previousByte_ = data[size - 1];
    if (index_ == frameLength_) state_ = CheckLow;
}

// Returns how many bytes were used and stops after the first one whose step is not Taken, so the
// caller handles that step and calls again with the rest.
size_t FrameReceiver::FeedSome(const uint8_t* data, size_t size, Step* step) {
    size_t i = 0;
    while (i < size) {
        // Inside a payload, unstuffed bytes are taken as whole runs; an escape
        // pair, a start byte and everything outside the payload go one by one.
        if (state_ == PayloadByte && previousByte_ != kFrameEscape) {
            // Limited to what the payload still lacks, so check bytes never land in the buffer:
            // with 7 of 10 bytes in, a run is at most 3 long.
            const size_t run =
                PlainRun(data + i, std::min<size_t>(size - i, size_t{frameLength_} - index_));
            if (run > 0) {
                TakePayloadRun(data + i, run);
                i += run;
                continue;
            }
            // Takes a pair only when both halves are in this block and valid. A split or wrong
            // pair goes to Feed, which remembers the escape or reports the stuffing error.
            if (data[i] == kFrameEscape && i + 1 < size &&
                (data[i + 1] == kEscapedStart || data[i + 1] == kEscapedEscape)) {
                const uint8_t byte = data[i + 1] == kEscapedStart ? kFrameStart : kFrameEscape;
                UpdateCrc(byte);
                buffer_[index_++] = byte;
                // Keeps the byte as it came on the line, as Feed does. Storing a decoded escape
                // here would make the next byte look like the second half of a pair.
                previousByte_ = data[i + 1];
                if (index_ == frameLength_) state_ = CheckLow;
                i += 2;
                continue;
            }
        }
        const Step taken = Feed(data[i++]);
        if (taken != Step::Taken) {
            *step = taken;
            return i;
        }
    }
    *step = Step::Taken;
    return i;
}

FrameReceiver::Step FrameReceiver::Feed(uint8_t byte) {
    // Taken in any state: stuffing keeps this value out of a frame's body, so it marks a new frame
    // even when the one before was cut short, and the unfinished one is dropped without an error.
    if (byte == kFrameStart) {
        previousByte_ = byte;
        // Both CRCs are started because the form is not known until the address byte arrives.
        crc8_ = Crc8Update(kFrameStart, 0);
        crc16_ = Crc16Update(kFrameStart, 0);
        index_ = 0;
        state_ = Address;
        return Step::Start;
    }
    if (state_ == Idle) return Step::Outside;

    const uint8_t previous = previousByte_;
    previousByte_ = byte;
    if (previous == kFrameEscape) {
        if (byte == kEscapedEscape) {
            byte = kFrameEscape;
        } else if (byte == kEscapedStart) {
            byte = kFrameStart;
        } else {
            return Fail(Error::Stuffing);
        }
    } else if (byte == kFrameEscape) {
        return Step::Taken;  // the next byte says what it stands for
    }

    switch (state_) {
        case Address:
            // Address 0 is accepted whatever ownAddress_ is. The long form flag is masked out of
            // the comparison.
            if ((byte & kAddressMask) != 0 && (byte & kAddressMask) != ownAddress_) {
                state_ = Idle;  // someone else's frame: the rest of it is not ours
                return Step::Taken;
            }
            shortForm_ = (byte & kLongFormFlag) == 0;
            UpdateCrc(byte);
            state_ = TypeByte;
            return Step::Taken;
        case TypeByte:
            UpdateCrc(byte);
            frameType_ = byte;
            state_ = LengthLow;
            return Step::Taken;
        case LengthLow:
            UpdateCrc(byte);
            frameLength_ = byte;
            if (shortForm_) return AfterLength();
            state_ = LengthHigh;
            return Step::Taken;
        case LengthHigh:
            UpdateCrc(byte);
            frameLength_ = static_cast<uint16_t>(frameLength_ | (byte << 8));
            return AfterLength();
        case PayloadByte:
            UpdateCrc(byte);
            buffer_[index_++] = byte;
            if (index_ == frameLength_) state_ = CheckLow;
            return Step::Taken;
        case CheckLow:
            if (shortForm_) {
                state_ = Idle;
                if (byte != crc8_) return Fail(Error::Checksum);
                // The type, length and payload stay in place after a good frame until later bytes
                // overwrite them.
                lastError_ = Error::None;
                return Step::Good;
            }
            receivedCheckLow_ = byte;
            state_ = CheckHigh;
            return Step::Taken;
        case CheckHigh: {
            state_ = Idle;
            // Put together in the order Build sends it, so it compares directly with the
            // byte-swapped running value: 0x34 followed by 0x12 gives 0x1234.
            const uint16_t received = static_cast<uint16_t>(receivedCheckLow_ | (byte << 8));
            if (received != crc16_) return Fail(Error::Checksum);
            lastError_ = Error::None;
            return Step::Good;
        }
        case Idle:
            break;
    }
    return Step::Outside;
}
