// A log client for tests: keeps every record's text so that a test can check
// what was logged, and installs itself as the process-wide client while it lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "foundation/Logger.h"

class RecordingLog final : public ZR480::Greyfin::ILogClient {
public:
    RecordingLog();
    ~RecordingLog() override;

    bool IsLevelEnabled(unsigned level) override;
    int WriteRecordV(bool isWarning, unsigned level, const unsigned char* data, int size,
                     const char* format, va_list args) override;

    std::vector<std::string> Warnings();
    bool HasWarningContaining(const std::string& text);

private:
    std::mutex mutex_;
    std::vector<std::string> warnings_;
};
