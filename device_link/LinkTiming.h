// Every duration the link layer waits for, in one place so that tests (and a
// slow line) can shorten or stretch them without touching the protocol code.
#pragma once

#include <chrono>

struct LinkTiming {
    using Ms = std::chrono::milliseconds;

    // Wait for each acknowledgement or data block of a bulk transfer.
    Ms bulkReply{2000};
    // Wait for the reply to a link query.
    Ms linkQuery{300};
    // A busy frame without a wait of its own holds the caller this long.
    Ms busyDefault{1000};
    // Longest single delay, whether a busy frame asks for more or a caller does.
    Ms delayCap{10000};
    // Longest time one wait may be held by busy frames in total; a device that
    // stays busy beyond it fails the exchange rather than block the caller forever.
    Ms busyTotalCap{60000};
    // The idle callback runs at most this often while a caller waits.
    Ms idlePeriod{5};
};
