// Every wait of the server tasks, in one place: the defaults suit the agent;
// tests shorten them.
#pragma once

#include <chrono>

namespace Zuv::Service {

struct ServerTaskSettings {
    // How long the forced update waits for its turn on the device queue and
    // for the device to open; the queue may be busy with another device's
    // update meanwhile.
    std::chrono::milliseconds devicePartWait{600000};
};

}  // namespace Zuv::Service
