// The waits of the device commands and the bounds put on sizes a device
// reports. The defaults are what devices on a real line need; tests shorten
// the waits so that failure paths run in milliseconds.
#pragma once

#include <chrono>
#include <cstdint>

struct CommandTiming {
    using Ms = std::chrono::milliseconds;

    Ms getInfoReply{500};
    Ms getStateReply{100};
    Ms noteAck{3000};
    Ms noteTrailingAck{400};
    Ms command88Ack{500};
    Ms command88FinalAck{2000};
    Ms deleteAck{2000};
    Ms deleteFinalAck{4000};
    Ms writeObjectAck{2000};
    Ms writeObjectDataAck{2000};
    // Without a wait time of its own from the device, the final answer to an
    // object write is awaited for base + perStarted64K for each started 64 KiB
    // (base + sizeFactor x plain size for type 5 objects).
    Ms writeObjectFinalBase{3000};
    Ms writeObjectFinalPer64K{1800};
    double writeObjectType5MsPerByte = 0.105;
    // A device-given wait longer than this is cut to it, so that one bad
    // answer cannot hold the caller for hours.
    Ms deviceWaitCap{600000};
    Ms readObjectAck{2000};
    Ms findReply{1000};
    Ms imageHeader{8000};
    Ms imageFailurePause{2000};
    Ms uploadAck{2000};
    Ms softRestartAck{1000};
    Ms readBlockAck{2000};
    Ms writeBlockControlAck{1000};
    Ms writeBlockAck{6000};
    Ms writeBlockFinalAck{2000};
    // Pause after a failed operation before the caller gets control back.
    Ms operationFailurePause{500};
    // How often a wait for "any frame" looks at the line.
    Ms pollPeriod{2};
    // Settling time before a port handle is closed under a stopped receive thread.
    Ms closeSettle{20};
};

// Sizes a device announces are checked against these before anything is
// allocated; a larger announcement fails the command.
struct CommandLimits {
    uint32_t maxObjectSize = 64u << 20;
    uint32_t maxNoteSize = 16u << 20;
    uint32_t maxBlockSize = 16u << 20;
    uint32_t maxImageSize = 64u << 20;
    // Answers one object enumeration takes before it ends by itself: far more
    // objects than a device holds, so only a device that never stops
    // answering "found" reaches it.
    uint32_t maxFindAnswers = 4096;
};
