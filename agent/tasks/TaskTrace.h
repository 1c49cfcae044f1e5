// The trace a device task keeps of its work: numbered lines of its own, and
// between them the bytes the device sends outside frames (its log output),
// which arrive on the link's receive thread. The device output is capped so
// that a talkative device cannot fill memory; the cut is marked once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace Praxo {

class CTaskTrace {
public:
    explicit CTaskTrace(std::string qualifiedName, std::size_t deviceOutputLimit);

    // "(line)\tQualified::Name - text\n"; the name defaults to the task's.
    void Line(int line, const std::wstring& text);
    void Line(int line, const char* qualifiedName, const std::wstring& text);
    void Append(const std::wstring& text);
    // One byte of device output, as one character.
    void AppendDeviceByte(uint8_t byte);

    std::wstring Text() const;
    // The trace's length in bytes (two per character), cut output included,
    // so that a waiter sees a device that keeps talking.
    std::size_t GrowthBytes() const;

private:
    const std::string qualifiedName_;
    const std::size_t deviceOutputLimit_;
    mutable std::mutex mutex_;
    std::wstring text_;
    std::size_t deviceOutput_ = 0;
    std::size_t cutOutput_ = 0;
};

// The process-wide target of the byte hook that a task hands to the adapter's
// Init: the library calls the hook with bare bytes, so the running task's
// trace is found here. Attached for the life of the object.
class CByteSinkAttachment {
public:
    explicit CByteSinkAttachment(CTaskTrace& trace);
    ~CByteSinkAttachment();
    CByteSinkAttachment(const CByteSinkAttachment&) = delete;
    CByteSinkAttachment& operator=(const CByteSinkAttachment&) = delete;

    // The hook for the adapter's Init.
    static void Hook(uint8_t byte);
};

}  // namespace Praxo
