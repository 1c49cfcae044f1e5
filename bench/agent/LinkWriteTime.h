// The time the device link alone needs to write an object into a simulated
// device on a line paced at a given rate: link query, object record, every
// block with its acknowledgement and the device's final answer, with the
// object prepared (compressed, enciphered) on its way as the agent's writes are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace agent_bench {

struct LinkWrite {
    bool ok = false;
    std::string error;
    double seconds = 0;
    size_t travelledBytes = 0;  // after preparation
};

// Runs in this process with a simulator of its own; call it while nothing
// else uses the device link library here.
LinkWrite TimeLinkWrite(const std::vector<uint8_t>& data, uint8_t type, const std::string& name,
                        uint32_t version, uint32_t flags, uint32_t baud, uint32_t bitsPerByte);

}  // namespace agent_bench
