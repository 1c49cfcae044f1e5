// Test helpers of the device adapter: a log client that keeps every record,
// a scripted entry table whose entries forward to functions a test sets, and
// the shortened adapter timing.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/device/AdapterTiming.h"
#include "device_link/PraxoLibrary.h"
#include "foundation/Logger.h"

struct LogRecord {
    bool warning = false;
    unsigned level = 0;
    std::string text;
    std::vector<unsigned char> dump;
};

class RecordingLogClient final : public ZR480::Greyfin::ILogClient {
public:
    bool IsLevelEnabled(unsigned) override { return true; }
    int WriteRecordV(bool isWarning, unsigned level, const unsigned char* data, int size,
                     const char* format, va_list args) override;

    std::vector<LogRecord> Records() const;
    std::vector<std::string> Texts() const;  // warnings prefixed "W: "
    bool Has(const std::string& text) const;
    size_t Count(const std::string& text) const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
};

// One scripted device link library. Entries left unscripted answer as a
// library whose device does not answer. The newest one answers the table's
// calls; when it goes, the one before it answers again.
struct ScriptedLibrary {
    ScriptedLibrary();
    ~ScriptedLibrary();

    const PF_EntryPoint* Table() const;
    std::vector<std::string> Calls() const;
    size_t CallCount(const std::string& entry) const;
    void Record(const std::string& call);

    std::function<bool(const char* port, PF_ByteHook hook)> init = [](const char*, PF_ByteHook) {
        return true;
    };
    std::function<const PF_DeviceInfo*()> getInfo = [] { return nullptr; };
    std::function<const PF_DeviceState*()> getState = [] { return nullptr; };
    std::function<int(uint16_t, PF_NoteDataHeader*)> getNoteData =
        [](uint16_t, PF_NoteDataHeader*) { return -1; };
    std::function<int(uint16_t)> deleteObject = [](uint16_t) { return -1; };
    std::function<int(PF_BinObject*, const void*)> writeObject = [](PF_BinObject*, const void*) {
        return -1;
    };
    std::function<const void*(uint16_t, void*, uint32_t)> readObject =
        [](uint16_t, void*, uint32_t) { return static_cast<const void*>(nullptr); };
    std::function<int()> close = [] { return 1; };
    std::function<int(const char*)> shell = [](const char*) { return 0; };
    std::function<int()> softRestart = [] { return 0; };
    std::function<int(uint16_t*, const PF_BinObject*)> findFirst =
        [](uint16_t*, const PF_BinObject*) { return -1; };
    std::function<int(uint16_t*)> findNext = [](uint16_t*) { return -1; };
    // Given the installed frame hook, what the device sends back for a raw request.
    std::function<int(uint8_t, const uint8_t*, uint16_t)> writeCmd = [](uint8_t, const uint8_t*,
                                                                        uint16_t) { return 1; };
    std::function<int(const char*)> closeNowByName = [](const char*) { return -1; };

    // The frame hook the adapter installed last (null after a removal).
    PF_FrameHook frameHook = nullptr;
    std::vector<std::string> shellTexts;
    std::vector<std::vector<uint8_t>> rawRequests;

private:
    ScriptedLibrary* previous_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Hands a raw reply frame to the installed hook, as the receive thread would;
// true when the hook consumed it.
bool DeliverFrame(PF_FrameHook hook, uint8_t type, const std::vector<uint8_t>& payload);

Nvx::Hw::AdapterTiming FastAdapterTiming();

// Adapter and library timing for a simulated device on a pseudo-terminal:
// every wait shortened, yet long enough for a loaded machine.
Nvx::Hw::AdapterTiming FastSimAdapterTiming();
PraxoLibSettings FastSimLibrarySettings();
