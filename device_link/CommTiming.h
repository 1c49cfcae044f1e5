// The durations the serial port waits for. Tests shorten them; the defaults
// are what a real device on a real line needs.
#pragma once

#include <chrono>

struct CommTiming {
    // How long a write may wait for the line to take all its bytes.
    std::chrono::milliseconds writeTimeout{2000};
    // How often the port-watch thread looks at DSR, when it watches it: the one
    // change a line does not report by itself.
    std::chrono::milliseconds watchPeriod{100};
    // Pause after a lost port before each attempt to open it again, so that a
    // device that is being re-plugged has time to settle.
    std::chrono::milliseconds reopenPause{1000};
};
