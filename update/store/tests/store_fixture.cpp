// Shared pieces of the store's tests.
#include "update/store/tests/store_fixture.h"

#include <cstdarg>
#include <cstdio>

#include "foundation/TextUtils.h"

namespace store_test {

std::wstring TempFolder::WidePath(const std::string& name) const {
    return ZR480::Utilities::FromUtf8((Path() / name).string());
}

std::chrono::system_clock::time_point ManualTiming::Now() const {
    // Half an hour into the hour, so that the hour number is not at an edge.
    return std::chrono::system_clock::time_point(std::chrono::hours(hour_.load()) +
                                                 std::chrono::minutes(30));
}

int RecordingLog::WriteRecordV(bool isWarning, unsigned level, const unsigned char*, int,
                               const char* format, va_list args) {
    char buffer[2048];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    std::lock_guard guard(lock_);
    records_.push_back({isWarning, level, buffer});
    return 0;
}

std::vector<LogRecord> RecordingLog::Records() const {
    std::lock_guard guard(lock_);
    return records_;
}

bool RecordingLog::HasWarningContaining(const std::string& part) const {
    std::lock_guard guard(lock_);
    for (const LogRecord& record : records_) {
        if (record.warning && record.text.find(part) != std::string::npos) return true;
    }
    return false;
}

void RecordingLog::Forget() {
    std::lock_guard guard(lock_);
    records_.clear();
}

}  // namespace store_test
