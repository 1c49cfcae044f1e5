// Fuzzes the "app_options" element the utility sends: whatever options a text
// gives must survive their own printed form unchanged, as the agent prints
// them back on "getoptions".
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shared_messages/AgentOptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using Zuv::Service::agent_options;
    const agent_options options =
        agent_options::FromXml(std::string(reinterpret_cast<const char*>(data), size));
    if (agent_options::FromXml(options.ToXml()) != options) std::abort();
    return 0;
}
