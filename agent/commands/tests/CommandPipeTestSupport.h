// What the command pipe's tests share: a real service object with simulated
// devices and the fake update server (the service tests' fixture), the
// command pipe served in front of it, and a client that calls it as the
// utility does.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/commands/UtilityCommands.h"
#include "agent/service/tests/ServiceTestSupport.h"
#include "platform/NamedPipe.h"

namespace command_testing {

struct Answer {
    platform::PipeCall call;
    std::string reply;
};

class CommandPipeTest : public service_testing::ServiceTest {
protected:
    void TearDown() override;

    // Serves the pipe in front of the started service; quit is counted.
    void StartPipe(Zuv::Service::UtilityPipeSettings settings = {});
    // One transaction as the utility makes it (2048 bytes of reply at most).
    static Answer Call(const std::string& request);
    // Calls, expects "<ok/>" and waits for a notification holding every one
    // of `parts` that came after the call; its index, -1 when none came.
    int CallAndWait(const std::string& request, const std::vector<std::string>& parts);
    // Reads and checks the device on `port` as the start-up pass does.
    void ReadDevice(const std::wstring& port);

    std::unique_ptr<Zuv::Service::CUtilityCommandPipe> pipe_;
    platform::Event quitCalled_{platform::Event::Mode::ManualReset, false};
};

}  // namespace command_testing
