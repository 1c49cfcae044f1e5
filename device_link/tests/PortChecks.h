// What a test can tell about a serial device from outside the port object
// that uses it. A descriptor number cannot tell: once closed, another thread's
// next descriptor may take it over.
#pragma once

#include <string>
#include <system_error>

#include "platform/SerialPort.h"

// True when nobody holds the device open (its exclusive lock is free).
inline bool DeviceIsFree(const std::string& path) {
    std::error_code error;
    return platform::SerialPort::Open(path, error) != nullptr;
}
