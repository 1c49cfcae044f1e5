// What the rest of the system logs through: one process-wide log client with
// a numeric level and printf-style formatting. The program installs its real
// client (the collector transport with fallback files) at start-up; until then
// records go nowhere, or to stderr when KELM_LOG_STDERR is set.
#pragma once

#include <cstdarg>

#define KELM_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))

namespace ZR480::Greyfin {

class ILogClient {
public:
    virtual ~ILogClient() = default;

    virtual bool IsLevelEnabled(unsigned level) = 0;
    // Writes one record without a level check of its own; data/size is an
    // optional dump (null and 0 for none). Returns the transport's result.
    virtual int WriteRecordV(bool isWarning, unsigned level, const unsigned char* data, int size,
                             const char* format, va_list args) KELM_PRINTF(6, 0) = 0;

    int Trace(unsigned level, const char* format, ...) KELM_PRINTF(3, 4);
    int Warning(unsigned level, const char* format, ...) KELM_PRINTF(3, 4);
    int Dump(bool isWarning, unsigned level, const unsigned char* data, int size, const char* format, ...)
        KELM_PRINTF(6, 7);
};

// The process-wide client. Never null: a silent one stands in until SetLogger.
ILogClient& Logger();
// Installs the process-wide client (not owned); null restores the stand-in.
void SetLogger(ILogClient* client);

}  // namespace ZR480::Greyfin
