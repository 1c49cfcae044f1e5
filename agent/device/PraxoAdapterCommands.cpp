// The adapter's composite commands: shell commands (log output, firmware
// erase), the black-list load and the raw command channel 0xB8 that carries
// text requests and the device clock.
#include <cstring>
#include <memory>

#include "agent/device/DeviceDumps.h"
#include "agent/device/PraxoAdapter.h"
#include "agent/device/RawReply.h"
#include "device_link/ByteOrder.h"
#include "device_link/Frame.h"
#include "foundation/FileUtils.h"
#include "foundation/TextUtils.h"
#include "platform/Event.h"

namespace Nvx::Hw {

namespace {

constexpr int kRawTries = 3;

// The one reply slot of the raw channel. The receive thread fills it only
// while an exchange waits for it (armed), under the slot's lock, so that a
// reply arriving after its exchange gave up cannot land in the next one or
// change the bytes while the waiting side reads them.
class RawReplySlot {
public:
    void Arm(uint8_t expectedType) {
        std::lock_guard lock(mutex_);
        event_.Reset();
        reply_.clear();
        expectedType_ = expectedType;
        armed_ = true;
    }

    void Disarm() {
        std::lock_guard lock(mutex_);
        armed_ = false;
    }

    // Receive thread: takes the frame when it is the awaited one.
    bool Offer(uint8_t type, const uint8_t* data, uint16_t length) {
        std::lock_guard lock(mutex_);
        if (!armed_ || type != expectedType_) return false;
        reply_.assign(data, data + length);
        armed_ = false;
        event_.Set();
        return true;
    }

    bool WaitReply(std::chrono::milliseconds timeout) { return event_.Wait(timeout); }

    std::vector<uint8_t> TakeReply() {
        std::lock_guard lock(mutex_);
        armed_ = false;
        return std::move(reply_);
    }

private:
    std::mutex mutex_;
    platform::Event event_{platform::Event::Mode::AutoReset};
    uint8_t expectedType_ = 0;
    bool armed_ = false;
    std::vector<uint8_t> reply_;
};

// Created on first use; a failure to create its event is thrown to that caller.
RawReplySlot& Slot() {
    static RawReplySlot slot;
    return slot;
}

// Removes the frame hook however the exchange ends.
class FrameHookGuard {
public:
    explicit FrameHookGuard(const PF_EntryPoint& table) : table_(table) {}
    ~FrameHookGuard() {
        Slot().Disarm();
        table_.PF_SetFrameHook(nullptr);
    }

private:
    const PF_EntryPoint& table_;
};

std::vector<uint8_t> WithCode(uint32_t code, const std::string& text) {
    std::vector<uint8_t> bytes(kRawCodeSize + text.size());
    praxo_wire::PutU32(bytes.data(), code);
    std::memcpy(bytes.data() + kRawCodeSize, text.data(), text.size());
    return bytes;
}

}  // namespace

void CPraxoAdapter::_on_raw_frame(uint8_t* type, const uint8_t* data, uint16_t length) {
    if (!type || !data) return;
    if (Slot().Offer(*type, data, length)) *type = 0;
}

bool CPraxoAdapter::_execute_shell_cmd(const std::string& command) {
    auto lock = LockLink();
    if (!initialized_) {
        Warning("Nvx::Hw::CPraxoAdapter::_execute_shell_cmd() - device not initialized");
        return false;
    }
    if (!ShellCmdOperation(command)) {
        Warning("Nvx::Hw::CPraxoAdapter::_execute_shell_cmd() - ShellCmdOperation error");
        return false;
    }
    return true;
}

bool CPraxoAdapter::LogCtl(bool on) {
    Trace(kLogLevel, ">>> Nvx::Hw::CPraxoAdapter::LogCtl()");
    const bool result = _execute_shell_cmd(on ? "swdbgout usb" : "swdbgout uart");
    if (result) {
        Trace(kLogLevel, "<<< Nvx::Hw::CPraxoAdapter::LogCtl(): успешно");
    } else {
        Trace(kLogLevel, "<<< Nvx::Hw::CPraxoAdapter::LogCtl(): ошибка выполнения");
    }
    return result;
}

bool CPraxoAdapter::_restore_uart_log() {
    if (!uartLogPending_) return true;
    if (!ShellCmdOperation("swdbgout uart")) return false;
    uartLogPending_ = false;
    return true;
}

bool CPraxoAdapter::DeleteFirmware() {
    if (!ShellCmdOperation("create")) return false;
    // Cut short only by the shutdown, which the erasing task sees next.
    Pause(timing_.firmwareErasePause);
    return true;
}

bool CPraxoAdapter::UpdateBlacklist(const std::wstring& file) {
    Trace(kLogLevel, ">>> Nvx::Hw::CPraxoAdapter::UpdateBlacklist()");
    // Read whole and bounded before the link is locked, so that a slow or
    // endless file holds neither memory nor the device.
    std::vector<unsigned char> bytes;
    bool tooLarge = false;
    if (!ZR480::Utilities::ReadFileBytes(ZR480::Utilities::ToUtf8(file), bytes, kMaxBlacklistBytes,
                                         tooLarge)) {
        Trace(kLogLevel,
              "<<< Nvx::Hw::CPraxoAdapter::UpdateBlacklist(): не удалось считать данные из файла");
        return false;
    }
    auto lock = LockLink();

    binary_object pattern;
    pattern.Type = kBlacklistType;
    uint16_t number = 0;
    if (ObjectFindFirst(pattern, number)) {
        Trace(kLogLevel,
              "Nvx::Hw::CPraxoAdapter::UpdateBlacklist(): попытка удаления объекта с номером: %d",
              number);
        if (!DeleteObject(number)) {
            Trace(kLogLevel,
                  "<<< Nvx::Hw::CPraxoAdapter::UpdateBlacklist(): ошибка удаления объекта");
            return false;
        }
    }

    binary_object blacklist;
    blacklist.Type = kBlacklistType;
    blacklist.strName = kBlacklistName;
    blacklist.ulSize = static_cast<uint32_t>(bytes.size());
    if (WriteObject(blacklist, bytes)) {
        Trace(kLogLevel, "<<< Nvx::Hw::CPraxoAdapter::UpdateBlacklist(): успешно");
        return true;
    }
    Trace(kLogLevel,
          "<<< Nvx::Hw::CPraxoAdapter::UpdateBlacklist(): ошибка загрузки файла в устройство");
    return false;
}

bool CPraxoAdapter::_process_write_cmd(const std::vector<uint8_t>& request,
                                       std::vector<uint8_t>& reply) {
    if (!table_) return false;
    auto lock = LockLink();
    if (!initialized_) {
        Warning("Nvx::Hw::CPraxoAdapter::_process_write_cmd() - device not initialized");
        return false;
    }
    // A request is its command code and what follows, in one frame.
    if (request.size() < kRawCodeSize || request.size() > kMaxLongPayload) {
        Warning(
            "Nvx::Hw::CPraxoAdapter::_process_write_cmd() - request size %zu is outside %zu..%u",
            request.size(), kRawCodeSize, static_cast<unsigned>(kMaxLongPayload));
        return false;
    }
    DumpBytes("Nvx::Hw::CPraxoAdapter::_process_write_cmd() REQUEST:", request);

    RawReplySlot& slot = Slot();
    const uint32_t requestCode = praxo_wire::GetU32(request.data());
    FrameHookGuard hookGuard(*table_);
    for (int attempt = 0; attempt < kRawTries; ++attempt) {
        if (attempt > 0) {
            table_->PF_SetFrameHook(nullptr);
            Pause(timing_.rawRetryPause);
        }
        slot.Arm(PF_CMD_RAW);
        table_->PF_SetFrameHook(&CPraxoAdapter::_on_raw_frame);
        if (table_->PF_WriteCmd(PF_CMD_RAW, request.data(), static_cast<uint16_t>(request.size())) <
            0) {
            slot.Disarm();
            Warning("Nvx::Hw::CPraxoAdapter::_process_write_cmd() - WriteCmd error");
            continue;
        }
        if (!slot.WaitReply(timing_.rawReplyTimeout)) {
            slot.Disarm();
            Warning("Nvx::Hw::CPraxoAdapter::_process_write_cmd() - response timeout error");
            continue;
        }
        reply = slot.TakeReply();
        DumpBytes("Nvx::Hw::CPraxoAdapter::_process_write_cmd() RESPONSE:", reply);
        switch (CheckRawReply(reply, requestCode)) {
            case RawReplyCheck::Answers:
                return true;
            case RawReplyCheck::TooShort:
                Warning("Nvx::Hw::CPraxoAdapter::_process_write_cmd() - unexpected response size");
                break;
            case RawReplyCheck::OtherCode:
                Warning(
                    "Nvx::Hw::CPraxoAdapter::_process_write_cmd() - unexpected response code: "
                    "RspCode(0x%02X) != CmdCode(0x%02X)",
                    RawReplyCode(reply), requestCode);
                break;
        }
    }
    return false;
}

bool CPraxoAdapter::ExecuteCommand(const std::string& request, std::string& reply) {
    std::vector<uint8_t> answer;
    if (!_process_write_cmd(WithCode(kRawCommandExecute, request), answer)) return false;
    reply = RawReplyText(answer);
    return true;
}

bool CPraxoAdapter::SetDateTime(const SystemTime& localTime) {
    const date_time_request request = date_time_request::From(localTime);
    Trace(kLogLevel, ">>> Nvx::Hw::CPraxoAdapter::SetDateTime(): %s",
          DumpDateTime(request).c_str());
    const auto bytes = request.ToBytes();
    std::vector<uint8_t> answer;
    if (!_process_write_cmd(std::vector<uint8_t>(bytes.begin(), bytes.end()), answer)) {
        Trace(kLogLevel, "<<< Nvx::Hw::CPraxoAdapter::SetDateTime() result: false");
        return false;
    }
    // A reply without its status word counts as a failure.
    const int32_t status = RawReplyStatus(answer);
    if (status != 0) {
        Warning("<<< Nvx::Hw::CPraxoAdapter::SetDateTime() - operation error: %d", status);
        return false;
    }
    Trace(kLogLevel, "<<< Nvx::Hw::CPraxoAdapter::SetDateTime() result: true");
    return true;
}

}  // namespace Nvx::Hw
