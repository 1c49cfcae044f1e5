#include "device_link/ReceiveThread.h"

#include "device_link/CommPort.h"
#include "platform/CrashHandler.h"

CReceiveThread::~CReceiveThread() { Stop(); }

void CReceiveThread::Start(CCommPort& port) {
    Stop();
    stopEvent_.Reset();
    ended_ = false;
    thread_ = std::thread(&CReceiveThread::Run, this, &port);
}

void CReceiveThread::Stop() {
    if (!thread_.joinable()) return;
    stopEvent_.Set();
    // The port's reads watch the stop event, so the join cannot hang on a quiet line.
    thread_.join();
}

void CReceiveThread::Run(CCommPort* port) {
    platform::CrashHandlerThread crashReport;
    for (;;) {
        const uint8_t* data = nullptr;
        size_t count = 0;
        const int status = port->ReadChunk(&data, &count, &stopEvent_, CCommPort::kInfiniteTimeout);
        if (status == CCommPort::kReadOk) {
            if (count == 0) continue;
            if (IByteSink* sink = sink_.load()) {
                sink->OnReceivedBytes(data, count);
            } else {
                dropped_ += count;
            }
            continue;
        }
        // A time-out or a DSR change leaves the line usable; anything else ends it.
        if (status == CCommPort::kReadTimeout || status == CCommPort::kReadDsrLost) continue;
        break;
    }
    ended_ = true;
}
