/*
 * Puts the real command pipe in front of the service fixture and talks to it as a client.
 * StartPipe needs a service that is already started, and the notifications that follow a call are
 * found by their position in the received list.
 */
#include <chrono>

#include "agent/commands/tests/CommandPipeTestSupport.h"

using namespace std::chrono_literals;

namespace command_testing {

void CommandPipeTest::TearDown() {
    // The pipe uses the service: it goes first.
    pipe_.reset();
    ServiceTest::TearDown();
}

void CommandPipeTest::StartPipe(Zuv::Service::UtilityPipeSettings settings) {
    pipe_ = std::make_unique<Zuv::Service::CUtilityCommandPipe>(
        *service_, [this] { quitCalled_.Set(); }, settings);
    pipe_->Start();
}

Answer CommandPipeTest::Call(const std::string& request) {
    Answer answer{platform::PipeCall::Failed, {}};
    // The call gives up after 30 seconds, so a stuck pipe fails the test and does not hang it.
    answer.call = platform::CallPipe(Zuv::Service::kUtilityCommandPipeName, request, answer.reply,
                                     2048, 30000ms);
    return answer;
}

int CommandPipeTest::CallAndWait(const std::string& request,
                                 const std::vector<std::string>& parts) {
    // Counted before the call, because a fast task may notify before the reply is back.
    const size_t from = Received().size();
    const Answer answer = Call(request);
    EXPECT_EQ(answer.call, platform::PipeCall::Reply) << request;
    EXPECT_EQ(answer.reply, "<ok/>") << request;
    return WaitFor(parts, from);
}

void CommandPipeTest::ReadDevice(const std::wstring& port) {
    const size_t from = Received().size();
    service_->_queue_get_device_info({port}, false);
    // The notice carries the port's number: COM3 is awaited as id="3".
    ASSERT_GE(WaitFor({"<hasfwupdate id=\"" + std::to_string(Zuv::Service::PortNumber(port)) +
                       "\" phase=\"end\""},
                      from),
              0);
}

}  // namespace command_testing
