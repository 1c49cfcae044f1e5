// Fuzzes the device commands with what a device answers. Two commands run one
// after the other over a scripted port: whenever the link waits, the port
// delivers the script's next item (a frame built with a good or a broken
// check, raw line bytes, or nothing); when the script is spent the device is
// gone and every wait ends. Whatever a command hands back must lie within
// what it announced.
//
// Input: command A, command B, then script items:
//   0x00                     nothing this time
//   0xC0 | n, n bytes        raw bytes on the line
//   f, type, length (u16 LE), payload
//                            a frame; an odd f breaks its check
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "device_link/PraxoCommands.h"

namespace {

// Reads every byte of a returned buffer, so that AddressSanitizer sees a
// buffer that is shorter than it claims.
uint8_t Touch(const uint8_t* data, size_t size) {
    uint8_t sum = 0;
    for (size_t i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum + data[i]);
    return sum;
}

class ScriptedDevice : public CAbstractComPort {
public:
    ScriptedDevice(const uint8_t* script, size_t size) : script_(script), size_(size) {}

    int Write(const void*, uint32_t) override { return 1; }
    void ResetPort() override {}
    uint32_t SetBaudRate(uint32_t baud) override { return baud; }
    bool IsOpen() const override { return true; }

    // Called while the link waits: the next item of the script.
    void Speak(C_PRAXO& link) {
        if (position_ >= size_) {
            link.SetEnabled(false);  // the device is gone: nothing waits any longer
            return;
        }
        const uint8_t kind = script_[position_++];
        if (kind == 0) return;
        if ((kind & 0xC0) == 0xC0) {
            const size_t n = std::min<size_t>(kind & 0x3F, size_ - position_);
            Feed(script_ + position_, n);
            position_ += n;
            return;
        }
        if (size_ - position_ < 3) {
            position_ = size_;
            return;
        }
        const uint8_t type = script_[position_];
        const size_t announced = script_[position_ + 1] | (script_[position_ + 2] << 8);
        position_ += 3;
        const auto length = static_cast<uint16_t>(
            std::min({announced, size_ - position_, size_t{kMaxLongPayload}}));
        std::vector<uint8_t> frame(FrameBufferSize(length));
        const int built = BuildFrame(frame, script_ + position_, 0, type, length);
        position_ += length;
        if (built <= 0) std::abort();
        if (kind & 1) frame[built - 1] ^= 0x5A;
        Feed(frame.data(), static_cast<size_t>(built));
    }

private:
    void Feed(const uint8_t* bytes, size_t n) {
        for (size_t i = 0; i < n; ++i) RxHandler()->OnByte(bytes[i]);
    }

    const uint8_t* script_;
    size_t size_;
    size_t position_ = 0;
};

CommandTiming ShortTiming() {
    // Every wait ends by a frame or by the script running out, never by a clock;
    // the pauses that only keep a real device company are dropped.
    CommandTiming timing;
    timing.operationFailurePause = CommandTiming::Ms(0);
    timing.imageFailurePause = CommandTiming::Ms(0);
    timing.closeSettle = CommandTiming::Ms(0);
    timing.pollPeriod = CommandTiming::Ms(1);
    return timing;
}

CommandLimits SmallLimits() {
    CommandLimits limits;
    limits.maxObjectSize = 1u << 20;
    limits.maxNoteSize = 1u << 20;
    limits.maxBlockSize = 1u << 20;
    limits.maxImageSize = 1u << 20;
    limits.maxFindAnswers = 64;
    return limits;
}

void Run(uint8_t command, CPraxoCommands& commands, C_PRAXO& link) {
    switch (command % 20) {
        case 0:
            if (const PF_DeviceInfo* info = commands.GetInfo()) info->Name();
            break;
        case 1:
            commands.GetState();
            break;
        case 2: {
            PF_NoteDataHeader header;
            const int size = commands.GetNoteData(1, &header);
            if (size >= 0) {
                if (!header.data && size > 0) std::abort();
                Touch(header.data, static_cast<size_t>(size));
            }
            commands.GetNoteData(0, nullptr);
            break;
        }
        case 3:
            if (const PF_BinObject* object = commands.ReadObjectRecord(2)) object->Name();
            break;
        case 4:
            if (const auto data = commands.ReadObjectData(2)) Touch(data->data(), data->size());
            break;
        case 5: {
            std::vector<uint8_t> buffer(256);
            commands.ReadObjectInto(2, buffer.data(), static_cast<uint32_t>(buffer.size()));
            break;
        }
        case 6: {
            PF_BinObject pattern;
            pattern.Type = 7;
            uint16_t number = 0;
            if (commands.FindFirst(&number, pattern) == 0) {
                while (commands.FindNext(&number) == 0) {
                }
            }
            break;
        }
        case 7: {
            PF_ImageHeader header;
            if (const std::vector<uint8_t>* image = commands.GetImage(&header))
                Touch(image->data(), image->size());
            break;
        }
        case 8: {
            PF_BlockRecord record;
            record.number = 3;
            if (commands.ReadBlock(&record) == 0) {
                if (!record.data && record.size > 0) std::abort();
                Touch(record.data, record.size);
                std::free(record.data);
            }
            break;
        }
        case 9:
            commands.Command88();
            break;
        case 10:
            commands.DeleteObject(4);
            break;
        case 11: {
            const std::vector<uint8_t> data(300, 0x42);
            PF_BinObject record;
            record.Type = 7;
            record.ulSize = record.ulUncompressedSize = static_cast<uint32_t>(data.size());
            record.ulFlags = PF_BinObject::kFlagPrepared;
            commands.WriteObject(record, data.data());
            break;
        }
        case 12:
            commands.UploadText("device log text");
            break;
        case 13:
            commands.SoftRestart();
            break;
        case 14:
            commands.LinkQuery();
            break;
        case 15: {
            std::vector<uint8_t> data(700);
            link.ReceiveBulk(data.data(), static_cast<uint32_t>(data.size()), nullptr);
            break;
        }
        case 16: {
            const std::vector<uint8_t> data(700, 0x17);
            link.SendBulk(data.data(), static_cast<uint32_t>(data.size()), 64, nullptr);
            break;
        }
        case 17: {
            const std::vector<uint8_t> data(100, 0x33);
            const PF_BlockData block{data.data(), static_cast<uint32_t>(data.size())};
            commands.WriteBlock(5, &block);
            break;
        }
        case 18:
            commands.Shell("log on");
            break;
        default:
            link.QueryLink();
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    ScriptedDevice device(data + 2, size - 2);
    LinkTiming linkTiming;
    linkTiming.busyDefault = LinkTiming::Ms(0);
    linkTiming.delayCap = LinkTiming::Ms(1);
    linkTiming.idlePeriod = LinkTiming::Ms(0);
    C_PRAXO link(kMaxLongPayload, kMaxLongPayload, linkTiming);
    link.AttachPort(&device);
    link.Reset(true);
    link.SetIdleCallback([&device, &link] { device.Speak(link); });
    CPraxoCommands commands(link, ShortTiming(), SmallLimits());
    Run(data[0], commands, link);
    Run(data[1], commands, link);
    commands.ReleaseReplies();
    link.AttachPort(nullptr);
    return 0;
}
