#include "foundation/Logger.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace ZR480::Greyfin {

int ILogClient::Trace(unsigned level, const char* format, ...) {
    if (!IsLevelEnabled(level)) return 0;
    va_list args;
    va_start(args, format);
    int result = WriteRecordV(false, level, nullptr, 0, format, args);
    va_end(args);
    return result;
}

int ILogClient::Warning(unsigned level, const char* format, ...) {
    if (!IsLevelEnabled(level)) return 0;
    va_list args;
    va_start(args, format);
    int result = WriteRecordV(true, level, nullptr, 0, format, args);
    va_end(args);
    return result;
}

int ILogClient::Dump(bool isWarning, unsigned level, const unsigned char* data, int size, const char* format, ...) {
    if (!IsLevelEnabled(level)) return 0;
    va_list args;
    va_start(args, format);
    int result = WriteRecordV(isWarning, level, data, size, format, args);
    va_end(args);
    return result;
}

namespace {

// Stands in before the program installs its client: silent, or one line per
// record on stderr for a developer who sets KELM_LOG_STDERR.
class StandInLog final : public ILogClient {
public:
    bool IsLevelEnabled(unsigned level) override { return toStderr_ && level < 100; }
    int WriteRecordV(bool isWarning, unsigned level, const unsigned char*, int size, const char* format,
                     va_list args) override {
        // The same value as kSendNoCollector.
        if (!toStderr_) return 2;
        std::fprintf(stderr, "%s L=%u: ", isWarning ? "W" : "T", level);
        std::vfprintf(stderr, format, args);
        if (size > 0) std::fprintf(stderr, " (+%d bytes)", size);
        std::fputc('\n', stderr);
        return 2;
    }

private:
    bool toStderr_ = std::getenv("KELM_LOG_STDERR") != nullptr;
};

// Built on first use, so logging works even during static initialisation; the environment is read
// only then.
StandInLog& StandIn() {
    static StandInLog log;
    return log;
}

std::atomic<ILogClient*> installed{nullptr};

}  // namespace

ILogClient& Logger() {
    ILogClient* client = installed.load(std::memory_order_acquire);
    return client ? *client : StandIn();
}

// The release pairs with the acquire in Logger(), so a thread that sees the pointer also sees the
// finished client. The client must outlive all use of references Logger() handed out.
void SetLogger(ILogClient* client) { installed.store(client, std::memory_order_release); }

}  // namespace ZR480::Greyfin
