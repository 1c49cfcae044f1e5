/*
 * Formats each record into text and keeps the warnings under a lock, since server and worker
 * threads log while the test thread reads.
 */
#include <cstdio>

#include "RecordingLog.h"

RecordingLog::RecordingLog() { ZR480::Greyfin::SetLogger(this); }

RecordingLog::~RecordingLog() { ZR480::Greyfin::SetLogger(nullptr); }

bool RecordingLog::IsLevelEnabled(unsigned level) { return level < 100; }

int RecordingLog::WriteRecordV(bool isWarning, unsigned, const unsigned char*, int,
                               const char* format, va_list args) {
    // Longer records are cut to 1023 characters, so searched text must appear before that.
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    std::lock_guard<std::mutex> guard(mutex_);
    if (isWarning) warnings_.emplace_back(text);
    return 0;
}

std::vector<std::string> RecordingLog::Warnings() {
    std::lock_guard<std::mutex> guard(mutex_);
    return warnings_;
}

bool RecordingLog::HasWarningContaining(const std::string& text) {
    // Searches a copy; Warnings takes the non-recursive lock itself, so it must not be held here.
    for (const auto& warning : Warnings()) {
        if (warning.find(text) != std::string::npos) return true;
    }
    return false;
}
