/*
 * Collects a task's trace and routes the device's bare output bytes into it. CByteSinkAttachment
 * puts one trace in a process-wide slot, and its static Hook passes each byte on to
 * AppendDeviceByte; without an attached trace the byte is dropped. Hook takes the slot's lock
 * first and the trace's lock second, an order that new code must keep.
 */
#include "agent/tasks/TaskTrace.h"

#include "foundation/TextUtils.h"

namespace Praxo {

namespace {

constexpr wchar_t kCutMark[] = L"\n[device output cut: the trace is full]\n";

std::mutex g_sinkMutex;
CTaskTrace* g_sink = nullptr;

}  // namespace

CTaskTrace::CTaskTrace(std::string qualifiedName, std::size_t deviceOutputLimit)
    : qualifiedName_(std::move(qualifiedName)), deviceOutputLimit_(deviceOutputLimit) {}

void CTaskTrace::Line(int line, const std::wstring& text) {
    Line(line, qualifiedName_.c_str(), text);
}

void CTaskTrace::Line(int line, const char* qualifiedName, const std::wstring& text) {
    std::wstring entry = L"(" + std::to_wstring(line) + L")\t" +
                         ZR480::Utilities::FromUtf8(qualifiedName) + L" - " + text + L"\n";
    std::lock_guard lock(mutex_);
    text_ += entry;
}

void CTaskTrace::Append(const std::wstring& text) {
    std::lock_guard lock(mutex_);
    text_ += text;
}

// The limit counts device bytes only, so the task's own lines still get in afterwards. With a
// limit of 3 and five bytes, three are stored, the mark appears once and cutOutput_ ends at 2.
void CTaskTrace::AppendDeviceByte(uint8_t byte) {
    std::lock_guard lock(mutex_);
    if (deviceOutput_ < deviceOutputLimit_) {
        text_.push_back(static_cast<wchar_t>(byte));
        ++deviceOutput_;
        return;
    }
    if (cutOutput_++ == 0) text_ += kCutMark;
}

std::wstring CTaskTrace::Text() const {
    std::lock_guard lock(mutex_);
    return text_;
}

std::size_t CTaskTrace::GrowthBytes() const {
    std::lock_guard lock(mutex_);
    return (text_.size() + cutOutput_) * 2;
}

CByteSinkAttachment::CByteSinkAttachment(CTaskTrace& trace) {
    std::lock_guard lock(g_sinkMutex);
    g_sink = &trace;
}

// Waits for a Hook call in progress, so the trace may be destroyed afterwards.
CByteSinkAttachment::~CByteSinkAttachment() {
    std::lock_guard lock(g_sinkMutex);
    g_sink = nullptr;
}

void CByteSinkAttachment::Hook(uint8_t byte) {
    std::lock_guard lock(g_sinkMutex);
    if (g_sink) g_sink->AppendDeviceByte(byte);
}

}  // namespace Praxo
