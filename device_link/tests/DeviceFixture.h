// The command layer over a real pseudo-terminal with the simulated device at
// the other end, every wait shortened so that failure paths end within a
// second, yet long enough for a loaded machine (ctest -j, sanitizers) to answer.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "device_link/ObjectKeys.h"
#include "device_link/PraxoCommands.h"
#include "device_link/tests/LinkFixture.h"
#include "tools/praxo-sim/SimDevice.h"

// Every wait for a device's answer.
inline auto ReplyWaits(CommandTiming& t) {
    return std::array{
        &t.getInfoReply,         &t.getStateReply,      &t.noteAck,           &t.noteTrailingAck,
        &t.command88Ack,         &t.command88FinalAck,  &t.deleteAck,         &t.deleteFinalAck,
        &t.writeObjectAck,       &t.writeObjectDataAck, &t.readObjectAck,     &t.findReply,
        &t.imageHeader,          &t.uploadAck,          &t.softRestartAck,    &t.readBlockAck,
        &t.writeBlockControlAck, &t.writeBlockAck,      &t.writeBlockFinalAck};
}

inline CommandTiming FastCommandTiming() {
    CommandTiming t;
    for (auto* wait : ReplyWaits(t)) *wait = 1000ms;
    t.writeObjectFinalBase = 1000ms;
    t.writeObjectFinalPer64K = 100ms;
    t.writeObjectType5MsPerByte = 0.001;
    t.deviceWaitCap = 1000ms;
    t.imageFailurePause = 10ms;
    t.operationFailurePause = 10ms;
    t.closeSettle = 1ms;
    return t;
}

// For a test whose every exchange is answered: a wait ends when its answer
// comes, so it can be long enough that only a broken link runs it out, however
// loaded the machine is.
inline CommandTiming PatientCommandTiming() {
    CommandTiming t = FastCommandTiming();
    for (auto* wait : ReplyWaits(t)) *wait = 10s;
    t.writeObjectFinalBase = 10s;
    return t;
}

// What reached the message hook, from any test in the program.
inline std::vector<std::string>& Messages() {
    static std::vector<std::string> messages;
    return messages;
}
inline void RecordMessage(const char* text) { Messages().emplace_back(text ? text : ""); }

inline std::vector<int>& ProgressValues() {
    static std::vector<int> values;
    return values;
}
inline void RecordProgress(int percent, void*) { ProgressValues().push_back(percent); }

inline SimBytes PatternBytes(size_t size, uint32_t seed) {
    SimBytes data(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x % 11);  // compressible, but not trivially
    }
    return data;
}

class CommandsOverPty : public LinkOverPty {
protected:
    void SetUp() override {
        LinkOverPty::SetUp();
        device_ = std::make_unique<SimDevice>(sim_);
        commands_ = std::make_unique<CPraxoCommands>(*link_, PatientCommandTiming());
        commands_->SetHooks(RecordMessage, RecordProgress);
        Messages().clear();
        ProgressValues().clear();
    }

    // For waiting out a device's silence: every wait at its short length.
    void WaitOutSilences() {
        link_->SetTiming(FastLinkTiming());
        commands_->SetTiming(FastCommandTiming());
    }

    std::unique_ptr<SimDevice> device_;
    std::unique_ptr<CPraxoCommands> commands_;
};
