// The two device pipes end to end over real pipes: UIN requests answered by a
// simulated device through a real device queue, the bounded wait for the
// answer (a request given up before its turn is never sent; one already on
// the device finishes), the size limit, and the device-query pipe waiting for
// a device that arrives late.
#include "agent/pipes/DevicePipes.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "agent/tasks/tests/TaskTestSupport.h"
#include "platform/NamedPipe.h"

using namespace std::chrono_literals;
using Zuv::Service::device_state;
using Zuv::Service::kDeviceQueryPipeName;
using Zuv::Service::kUinPipeName;

namespace {

constexpr char kUinRequest[] = "<request><UIN>NVX-005-00001234</UIN><status/></request>";

// A device's answer to a command text: the request's code, then the text.
SimBytes OkAnswerTo(const SimBytes& request) {
    SimBytes answer(request.begin(), request.begin() + 4);
    const std::string text = SimDevice::kRawCommandAnswer;
    answer.insert(answer.end(), text.begin(), text.end());
    return answer;
}

// The service object's device directory, with tasks run on a real queue or
// held back by the test.
class FakeDirectory final : public Zuv::Service::IDeviceDirectory {
public:
    // The adapter is made in the fixture's SetUp, after this.
    explicit FakeDirectory(std::unique_ptr<Nvx::Hw::CPraxoAdapter>& adapter) : adapter_(adapter) {}
    ~FakeDirectory() override {
        for (auto* task : held_) {
            task->OnDropped();
            delete task;
        }
    }

    void Add(const std::wstring& port, const std::string& name) {
        std::lock_guard lock(lock_);
        device_state& d = devices_[port];
        d.port = port;
        d.info.ulDevID = 77;
        d.info.strName = name;
        d.info.ulSerialNum = (5u << 24) | 1234;
        d.uin = d.info.GetSerialNumberTextW();
    }
    void HoldTasks() { hold_ = true; }
    // Takes the one held task.
    Zuv::ITaskQueueItem* TakeHeld() {
        std::lock_guard lock(lock_);
        auto* task = held_.at(0);
        held_.clear();
        return task;
    }

    std::wstring FindPortByUin(const std::wstring& uin) override {
        std::lock_guard lock(lock_);
        for (const auto& [port, d] : devices_)
            if (d.uin == uin) return port;
        return {};
    }
    bool DeviceByPort(const std::wstring& port, device_state& out) override {
        std::lock_guard lock(lock_);
        lookedUp_.Set();
        auto it = port.empty() ? devices_.begin() : devices_.find(port);
        if (it == devices_.end()) return false;
        out = it->second;
        return true;
    }
    void PushDeviceTask(Zuv::ITaskQueueItem* task) override {
        if (hold_) {
            std::lock_guard lock(lock_);
            held_.push_back(task);
            pushed_.Set();
        } else {
            queue_.Push(task);
        }
    }
    Nvx::Hw::CPraxoAdapter* Adapter() override { return adapter_.get(); }

    platform::Event pushed_;
    platform::Event lookedUp_{platform::Event::Mode::AutoReset};

private:
    std::unique_ptr<Nvx::Hw::CPraxoAdapter>& adapter_;
    std::mutex lock_;
    std::map<std::wstring, device_state> devices_;
    std::vector<Zuv::ITaskQueueItem*> held_;
    bool hold_ = false;
    Zuv::CTaskQueue queue_;
};

class DevicePipesTest : public DeviceTaskTest {
protected:
    Zuv::Service::DevicePipeSettings Settings() const {
        Zuv::Service::DevicePipeSettings s;
        s.clientTimeout = 2000ms;
        s.deviceTasks = FastSettings();
        return s;
    }
    static platform::PipeCall Call(const char* pipe, const std::string& request,
                                   std::string& reply) {
        return platform::CallPipe(pipe, request, reply, 8192, 30000ms);
    }

    FakeDirectory directory_{adapter_};
};

TEST_F(DevicePipesTest, UinRequestsAreAnsweredByTheNamedDevice) {
    directory_.Add(kSimPort, "NVX");
    Zuv::Service::nvx_command_pipe pipe(kUinPipeName, directory_, &log_, Settings());
    pipe.Start();
    struct Case {
        std::string request;
        platform::PipeCall call;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {kUinRequest, platform::PipeCall::Reply, SimDevice::kRawCommandAnswer},
        {"<request><UIN>NVX-005-00000001</UIN></request>", platform::PipeCall::NoReply, ""},
        {"<request><status/></request>", platform::PipeCall::NoReply, ""},
        {"<request><UIN></UIN></request>", platform::PipeCall::NoReply, ""},
        {"UIN NVX-005-00001234", platform::PipeCall::NoReply, ""},
    };
    for (const auto& c : cases) {
        std::string reply;
        EXPECT_EQ(Call(kUinPipeName, c.request, reply), c.call) << c.request;
        EXPECT_EQ(reply, c.reply) << c.request;
    }
    const auto raw = device_->RawRequests();
    ASSERT_EQ(raw.size(), 1u) << "only the request naming the device reaches it";
    EXPECT_EQ(std::string(raw[0].begin() + 4, raw[0].end()), kUinRequest);

    // The whole request travels in one device frame; a larger one is refused unread.
    std::string tooLarge = kUinRequest;
    tooLarge.resize(Zuv::Service::nvx_command_pipe::kRequestLimit + 1, ' ');
    std::string reply;
    EXPECT_NE(Call(kUinPipeName, tooLarge, reply), platform::PipeCall::Reply);
    EXPECT_EQ(device_->RawRequests().size(), 1u);
}

// A request whose task has not started when the pipe gives up is never sent:
// its client was told it failed. The task, run later, ends into state it
// shares with the request (the sanitizer build sees a write into a freed
// reply), and the next request is served normally.
TEST_F(DevicePipesTest, ARequestGivenUpBeforeItsTaskStartsIsNeverSent) {
    directory_.Add(kSimPort, "NVX");
    auto settings = Settings();
    settings.uinAnswerLimit = 100ms;
    Zuv::Service::nvx_command_pipe pipe(kUinPipeName, directory_, &log_, settings);
    pipe.Start();
    std::string reply;
    {
        // Another session holds the device while the request waits its turn.
        auto session = Nvx::Hw::CPraxoAdapter::LockLink();
        EXPECT_EQ(Call(kUinPipeName, kUinRequest, reply), platform::PipeCall::NoReply);
    }
    EXPECT_TRUE(log_.Has(
        "W: Zuv::Service::nvx_command_pipe::_handle_request() - no answer of COM3 within 100 ms"));
    pipe.Stop();

    // The given-up task still waits in the device queue; the next request
    // gets all the time a loaded machine may need.
    settings.uinAnswerLimit = 30s;
    Zuv::Service::nvx_command_pipe patient(kUinPipeName, directory_, &log_, settings);
    patient.Start();
    const std::string next = "<request><UIN>NVX-005-00001234</UIN><next/></request>";
    EXPECT_EQ(Call(kUinPipeName, next, reply), platform::PipeCall::Reply);
    EXPECT_EQ(reply, SimDevice::kRawCommandAnswer);
    const auto raw = device_->RawRequests();
    ASSERT_EQ(raw.size(), 1u) << "the given-up request reached the device";
    EXPECT_EQ(std::string(raw[0].begin() + 4, raw[0].end()), next);
}

// A request already on the device when the pipe gives up finishes its
// exchange; its answer is dropped and the queue goes on.
TEST_F(DevicePipesTest, ARequestAlreadyOnTheDeviceFinishesWhenThePipeGivesUp) {
    // The device answers the first request only when the test says so.
    auto timing = FastSimAdapterTiming();
    timing.rawReplyTimeout = 60s;
    adapter_ = std::make_unique<Nvx::Hw::CPraxoAdapter>(&log_, timing);
    platform::Event reached;
    size_t requests = 0;
    device_->SetRawScript([&](const SimBytes& request) {
        reached.Set();
        if (requests++ == 0) return std::vector<SimFrame>{};
        return std::vector<SimFrame>{{PF_CMD_RAW, OkAnswerTo(request)}};
    });
    directory_.Add(kSimPort, "NVX");
    auto settings = Settings();
    settings.uinAnswerLimit = 1h;
    Zuv::Service::nvx_command_pipe pipe(kUinPipeName, directory_, &log_, settings);
    pipe.Start();

    std::string reply;
    platform::PipeCall call = platform::PipeCall::Reply;
    std::thread client([&] { call = Call(kUinPipeName, kUinRequest, reply); });
    ASSERT_TRUE(reached.Wait(30s));
    pipe.Stop();
    client.join();
    EXPECT_NE(call, platform::PipeCall::Reply);
    EXPECT_EQ(reply, "");

    sim_.SendFrame(PF_CMD_RAW, OkAnswerTo(device_->RawRequests().at(0)));
    pipe.Start();
    EXPECT_EQ(Call(kUinPipeName, kUinRequest, reply), platform::PipeCall::Reply);
    EXPECT_EQ(reply, SimDevice::kRawCommandAnswer);
    EXPECT_EQ(device_->RawRequests().size(), 2u);
    EXPECT_FALSE(
        log_.Has("W: Nvx::Hw::CPraxoAdapter::_process_write_cmd() - response timeout error"))
        << "the first exchange was cut short";
    device_->SetRawScript(nullptr);
}

// A task the queue drops ends the wait at once, however long the limit; a
// stop ends a wait that nothing else would end.
TEST_F(DevicePipesTest, ADroppedTaskOrAStopEndsTheWait) {
    directory_.Add(kSimPort, "NVX");
    directory_.HoldTasks();
    auto settings = Settings();
    settings.uinAnswerLimit = 1h;
    Zuv::Service::nvx_command_pipe pipe(kUinPipeName, directory_, &log_, settings);
    pipe.Start();

    std::string reply;
    std::thread client([&] { Call(kUinPipeName, kUinRequest, reply); });
    ASSERT_TRUE(directory_.pushed_.Wait(30s));
    directory_.pushed_.Reset();
    std::unique_ptr<Zuv::ITaskQueueItem> dropped(directory_.TakeHeld());
    dropped->OnDropped();
    client.join();
    EXPECT_EQ(reply, "");

    platform::PipeCall call = platform::PipeCall::Reply;
    std::thread waiting([&] { call = Call(kUinPipeName, kUinRequest, reply); });
    ASSERT_TRUE(directory_.pushed_.Wait(30s));
    pipe.Stop();
    waiting.join();
    EXPECT_NE(call, platform::PipeCall::Reply);
}

TEST_F(DevicePipesTest, DeviceQueryWaitsForADeviceThatArrivesLate) {
    auto settings = Settings();
    settings.deviceInfoRetry = 20ms;
    Zuv::Service::praxo_command_pipe pipe(kDeviceQueryPipeName, directory_, settings);
    pipe.Start();

    std::string reply;
    std::thread client([&] { Call(kDeviceQueryPipeName, "COM3", reply); });
    ASSERT_TRUE(directory_.lookedUp_.Wait(30s));
    directory_.Add(kSimPort, "");  // known, but not read yet
    ASSERT_TRUE(directory_.lookedUp_.Wait(30s));
    directory_.Add(kSimPort, "NVX");
    client.join();

    device_state expected;
    ASSERT_TRUE(directory_.DeviceByPort(kSimPort, expected));
    const auto record = expected.info.ToDescriptor();
    EXPECT_EQ(reply, std::string(record.begin(), record.end()));
    ASSERT_EQ(reply.size(), 49u);
    EXPECT_EQ(reply.substr(5, 4), std::string("NVX\0", 4));

    // An empty request asks for the first device.
    EXPECT_EQ(Call(kDeviceQueryPipeName, "", reply), platform::PipeCall::Reply);
    EXPECT_EQ(reply.size(), 49u);
}

TEST_F(DevicePipesTest, DeviceQueryOfAnUnknownPortEndsEmptyAtItsLimitOrAtAStop) {
    auto settings = Settings();
    settings.deviceInfoLimit = 200ms;
    settings.deviceInfoRetry = 20ms;
    Zuv::Service::praxo_command_pipe pipe(kDeviceQueryPipeName, directory_, settings);
    pipe.Start();
    std::string reply;
    EXPECT_EQ(Call(kDeviceQueryPipeName, "COM8", reply), platform::PipeCall::NoReply);
    EXPECT_NE(Call(kDeviceQueryPipeName, std::string(300, 'C'), reply), platform::PipeCall::Reply)
        << "longer than any port name: refused unread";

    settings.deviceInfoLimit = 1h;
    Zuv::Service::praxo_command_pipe waiting(kDeviceQueryPipeName + std::string("-2"), directory_,
                                             settings);
    waiting.Start();
    platform::PipeCall call = platform::PipeCall::Reply;
    std::thread client([&] { call = Call("kelm-nvx-praxo-2", "COM8", reply); });
    ASSERT_TRUE(directory_.lookedUp_.Wait(30s));
    waiting.Stop();
    client.join();
    EXPECT_NE(call, platform::PipeCall::Reply);
}

}  // namespace
