/*
 * Stands in for the device link library and the log in adapter tests. A call through the scripted
 * table reaches a captureless lambda, which finds the current ScriptedLibrary through a global
 * pointer, notes the call if that entry is recorded, and forwards to the function the test set. A
 * ScriptedLibrary must therefore be alive whenever the table is used. The log client keeps
 * formatted records under a mutex and hands out copies, and the timing helpers shorten the waits
 * so that failure paths finish quickly.
 */
#include <cstdio>

#include "agent/device/tests/AdapterTestSupport.h"

using namespace std::chrono_literals;

int RecordingLogClient::WriteRecordV(bool isWarning, unsigned level, const unsigned char* data,
                                     int size, const char* format, va_list args) {
    char text[16384];
    // Texts longer than 16383 characters are cut here, as vsnprintf keeps the last byte for the
    // terminator.
    std::vsnprintf(text, sizeof text, format, args);
    LogRecord record{isWarning, level, text, {}};
    if (data && size > 0) record.dump.assign(data, data + size);
    // The lock is taken only for the append; the record is built from locals and needs none.
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
    return 0;
}

std::vector<LogRecord> RecordingLogClient::Records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> RecordingLogClient::Texts() const {
    std::vector<std::string> texts;
    // Records() takes the lock and returns a copy, so this loop runs unlocked. Holding the mutex
    // here as well would lock it twice on one thread.
    for (const LogRecord& r : Records()) texts.push_back((r.warning ? "W: " : "") + r.text);
    return texts;
}

bool RecordingLogClient::Has(const std::string& text) const { return Count(text) > 0; }

size_t RecordingLogClient::Count(const std::string& text) const {
    size_t n = 0;
    // The whole text must match, and a warning matches only with its "W: " prefix.
    for (const std::string& t : Texts()) n += t == text;
    return n;
}

void RecordingLogClient::Clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

namespace {

ScriptedLibrary* g_script = nullptr;

// Valid only while a ScriptedLibrary exists; there is no null check.
ScriptedLibrary& S() { return *g_script; }

// The entries are matched to PF_EntryPoint by position, so their order must follow that struct.
// Entries without a Record call give a fixed answer and never show up in Calls().
const PF_EntryPoint kScriptedTable = {
    [](int, const char* port, PF_ByteHook hook, PF_MessageHook, PF_ProgressHook, PF_StateHook) {
        S().Record(std::string("PF_Init ") + port);
        return S().init(port, hook);
    },
    [] {
        S().Record("PF_GetInfo");
        return S().getInfo();
    },
    [] {
        S().Record("PF_GetState");
        return S().getState();
    },
    [](uint16_t index, PF_NoteDataHeader* header) {
        S().Record("PF_GetNoteData " + std::to_string(index));
        return S().getNoteData(index, header);
    },
    [](PF_BlockRecord*) { return -1; },
    [] { return -1; },
    [](const char*) { return -1; },
    [](uint16_t number) {
        S().Record("PF_DeleteObject " + std::to_string(number));
        return S().deleteObject(number);
    },
    [](PF_BinObject* record, const void* data) {
        S().Record("PF_WriteObject");
        return S().writeObject(record, data);
    },
    [](uint16_t number, void* data, uint32_t capacity) {
        // The capacity is logged only when a buffer is passed, so a call with a null buffer reads
        // "PF_ReadObject 4" and one with a buffer "PF_ReadObject 4 100".
        S().Record("PF_ReadObject " + std::to_string(number) +
                   (data ? " " + std::to_string(capacity) : ""));
        return S().readObject(number, data, capacity);
    },
    [](PF_ImageHeader*) { return 0; },
    [] { return -1; },
    [](const uint8_t*) { return -1; },
    [] { return -1; },
    [] {
        S().Record("PF_Close");
        return S().close();
    },
    [](const char* text) {
        S().Record(std::string("PF_ShellCmdOperation ") + text);
        S().shellTexts.push_back(text);
        return S().shell(text);
    },
    [] {
        S().Record("PF_SoftRestart");
        return S().softRestart();
    },
    [] { return -1; },
    [](uint16_t* number, const PF_BinObject* pattern) {
        S().Record("PF_ObjectFindFirst");
        return S().findFirst(number, pattern);
    },
    [](uint16_t* number) {
        S().Record("PF_ObjectFindNext");
        return S().findNext(number);
    },
    [] { return -1; },
    [] { return -1; },
    [](uint16_t, const PF_BlockData*) { return -1; },
    [](uint8_t) { return -1; },
    [](PF_FrameHook hook) {
        S().Record(hook ? "PF_SetFrameHook hook" : "PF_SetFrameHook null");
        // The earlier hook is returned, so a caller can tell what it replaced.
        PF_FrameHook previous = S().frameHook;
        S().frameHook = hook;
        return previous;
    },
    [](uint8_t type, const void* data, uint16_t length) {
        S().Record("PF_WriteCmd");
        const auto* bytes = static_cast<const uint8_t*>(data);
        // The bytes are copied because the pointer is only known to be good during this call.
        S().rawRequests.emplace_back(bytes, bytes + length);
        return S().writeCmd(type, bytes, length);
    },
    [] { return -1; },
    [] {
        S().Record("PF_CloseNow");
        return -1;
    },
    [](const char* port) {
        S().Record(std::string("PF_CloseNowByName ") + port);
        return S().closeNowByName(port);
    },
};

}  // namespace

ScriptedLibrary::ScriptedLibrary() : previous_(g_script) { g_script = this; }
// Restores whatever was current at construction, so nested scripts must be destroyed in reverse
// order of creation.
ScriptedLibrary::~ScriptedLibrary() { g_script = previous_; }

const PF_EntryPoint* ScriptedLibrary::Table() const { return &kScriptedTable; }

void ScriptedLibrary::Record(const std::string& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
}

std::vector<std::string> ScriptedLibrary::Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

size_t ScriptedLibrary::CallCount(const std::string& entry) const {
    size_t n = 0;
    // Matches the bare name or the name followed by a space: "PF_Close" does not count
    // "PF_CloseNow", and "PF_DeleteObject 4" does not count "PF_DeleteObject 41".
    for (const std::string& call : Calls()) n += call == entry || call.rfind(entry + " ", 0) == 0;
    return n;
}

bool DeliverFrame(PF_FrameHook hook, uint8_t type, const std::vector<uint8_t>& payload) {
    if (!hook) return false;
    // The hook reports that it took the frame by setting the type to zero, so it gets a local copy
    // to write to.
    uint8_t t = type;
    hook(&t, payload.data(), static_cast<uint16_t>(payload.size()));
    return t == 0;
}

Nvx::Hw::AdapterTiming FastAdapterTiming() {
    Nvx::Hw::AdapterTiming t;
    t.retryPause = 1ms;
    t.restartSettle = 1ms;
    t.restartAnswerLimit = 60ms;
    t.rawRetryPause = 1ms;
    t.rawReplyTimeout = 40ms;
    t.firmwareErasePause = 1ms;
    return t;
}

Nvx::Hw::AdapterTiming FastSimAdapterTiming() {
    Nvx::Hw::AdapterTiming t = FastAdapterTiming();
    // A simulated device really has to answer, so these limits are raised again while the short
    // retry pauses are kept.
    t.restartSettle = 5ms;
    t.restartAnswerLimit = 5000ms;
    t.rawReplyTimeout = 300ms;
    return t;
}

PraxoLibSettings FastSimLibrarySettings() {
    PraxoLibSettings s;
    s.link.bulkReply = 500ms;
    s.link.linkQuery = 100ms;
    s.link.busyDefault = 30ms;
    s.link.delayCap = 100ms;
    s.link.busyTotalCap = 400ms;
    s.link.idlePeriod = 5ms;
    CommandTiming& t = s.commands;
    // One value for all the plain reply waits; a wait left out of this list keeps its default
    // length.
    for (auto* wait : {&t.getInfoReply, &t.getStateReply, &t.noteAck, &t.noteTrailingAck,
                       &t.deleteAck, &t.deleteFinalAck, &t.writeObjectAck, &t.writeObjectDataAck,
                       &t.readObjectAck, &t.softRestartAck, &t.findReply}) {
        *wait = 300ms;
    }
    t.writeObjectFinalBase = 1000ms;
    t.writeObjectFinalPer64K = 100ms;
    t.deviceWaitCap = 1000ms;
    t.operationFailurePause = 1ms;
    t.closeSettle = 1ms;
    s.port.watchPeriod = 20ms;
    s.port.reopenPause = 20ms;
    return s;
}
