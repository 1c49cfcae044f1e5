/*
 * Passes writes on to the serial port and sorts received bytes between the link's handler and the
 * byte hook.
 */
#include "device_link/PortWrapper.h"

#include "device_link/CommPort.h"

int CPortWrapper::Write(const void* data, uint32_t length) {
    return serialPort_->Write(data, length) ? 1 : 0;
}

uint32_t CPortWrapper::SetBaudRate(uint32_t baud) { return serialPort_->SetBaudRate(baud); }

void CPortWrapper::SetByteHook(ByteHook hook) {
    std::lock_guard lock(hookMutex_);
    byteHook_ = std::move(hook);
}

// The hook runs under the mutex, so calling SetByteHook from inside it would deadlock.
void CPortWrapper::ToByteHook(uint8_t byte) {
    std::lock_guard lock(hookMutex_);
    if (byteHook_) byteHook_(byte);
}

void CPortWrapper::OnReceivedByte(uint8_t byte) {
    CComRxHandler* handler = RxHandler();
    // With no handler the byte's own value, 0..255, stands in, which cannot equal -1.
    const int taken = handler ? handler->OnByte(byte) : byte;
    if (taken != -1) ToByteHook(byte);
}

void CPortWrapper::OnReceivedBytes(const uint8_t* data, size_t size) {
    CComRxHandler* handler = RxHandler();
    if (!handler) {
        for (size_t i = 0; i < size; ++i) ToByteHook(data[i]);
        return;
    }
    handler->OnBytes(data, size, [this](uint8_t byte) { ToByteHook(byte); });
}
