// kelm-agentctl: sends one command to the agent's command pipe and prints the
// reply, or ("listen") serves the utility's notice pipe and prints each
// notification as it arrives, until SIGINT or SIGTERM.
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "platform/Event.h"
#include "platform/SignalEvent.h"
#include "tools/kelm-agentctl/AgentCtl.h"

int main(int argc, char** argv) {
    using namespace kelm::agentctl;
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << kUsage;
        return kOk;
    }
    if (args.size() == 1 && args[0] == "listen") {
        platform::Event stop;
        platform::SetEventOnSignals(stop, {SIGINT, SIGTERM});
        return Listen(stop, std::cout, std::cerr);
    }
    std::string error;
    const auto request = BuildRequest(args, error);
    if (!request) {
        std::cerr << "kelm-agentctl: " << error << '\n' << kUsage;
        return kUsageError;
    }
    return SendCommand(*request, std::cout, std::cerr);
}
