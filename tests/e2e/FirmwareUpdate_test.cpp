// Firmware updates through the real agent: AgentZUV as a child process, the
// fake update server, simulated devices on COM ports and the utility's notice
// pipe recorded. Each test drives the agent only as the utility would, by
// its commands, and judges it by what the utility, the server and the
// devices see.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device_link/PraxoCommands.h"
#include "foundation/XmlDocument.h"
#include "platform/Event.h"
#include "shared_messages/NoticeReaders.h"
#include "tools/agent-harness/AgentHarness.h"

namespace {

using namespace std::chrono_literals;
using kelm::harness::AgentHarness;
using kelm::harness::FirmwareObject;
using kelm::harness::HarnessSettings;
using kelm::harness::Ms;
using kelm::harness::SimulatedDevice;
using kelm::tools::OfferedObject;
using kelm::tools::OfferedOptions;
using kelm::tools::ServerFault;

// Restarts settle and device logs go quiet in milliseconds; the limits that
// decide a failure stay generous for a loaded machine.
constexpr char kAgentTiming[] =
    "settle=20,restart=20000,retry=20,erase=20,logpoll=20,logquiet=300,loglimit=5000";

constexpr uint32_t kCompressedAndEnciphered =
    PF_BinObject::kFlagCompressed | PF_BinObject::kFlagEnciphered;

HarnessSettings FastAgent() {
    HarnessSettings settings;
    settings.agentTiming = kAgentTiming;
    return settings;
}

// The value of attribute `name` of a notification, read as the utility reads
// it; empty when it has none.
std::string Attribute(const std::string& notice, const std::string& name) {
    TiXmlDocument document;
    ZR480::Utilities::ParseXmlDocument(document, notice);
    return Zuv::Service::GetRootAttribute(document, name.c_str());
}

// The device attribute of a notification, never the end of "error_id".
std::string Id(int port) { return " id=\"" + std::to_string(port) + "\""; }

// One "taskprocess" notification, reduced to what its order is judged by.
struct Step {
    std::string task;
    std::string phase;
    std::string progress;
    std::string msgtype;

    bool operator==(const Step&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Step& step) {
    return out << step.task << ' ' << step.phase << " progress=" << step.progress
               << " msgtype=" << step.msgtype;
}

// The firmware a server release holds for one device: a main firmware and an
// external module, both of version 2 and travelling compressed and enciphered.
struct Release {
    Nvx::Hw::binary_object main;
    Nvx::Hw::binary_object module;

    explicit Release(uint32_t seed, size_t moduleSize = 24 * 1024)
        : main(FirmwareObject("main", 2, 2, FirmwareLikeData(40 * 1024, seed + 100),
                              kCompressedAndEnciphered)),
          module(FirmwareObject("ext.mod", 5, 2, FirmwareLikeData(moduleSize, seed + 200),
                                kCompressedAndEnciphered)) {}

    std::vector<OfferedObject> Offered(uint32_t firstElemid) const {
        return {{main, firstElemid}, {module, firstElemid + 1}};
    }
};

class FirmwareUpdate : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(agent_.Ready()) << agent_.Error(); }

    // Waits for the end of the update check of the device on COM`port`,
    // from notification `from` on; its index.
    int WaitForCheck(int port, size_t from = 0) {
        return agent_.WaitForNotice({"<hasfwupdate", Id(port), "phase=\"end\""}, from);
    }

    // Sends "updatefw" for COM`port` and waits for the end of the write;
    // the index of that end notification.
    int Update(int port) {
        const size_t from = agent_.Received().size();
        EXPECT_TRUE(
            agent_.Command("<updatefw id=\"" + std::to_string(port) + "\" />").Replied("<ok/>"));
        return UpdateEnd(port, from);
    }

    int UpdateEnd(int port, size_t from) {
        return agent_.WaitForNotice(
            {"<taskprocess", Id(port), "taskname=\"updatefw\"", "phase=\"end\""}, from);
    }

    int DownloadEnd(int port, size_t from) {
        return agent_.WaitForNotice(
            {"<taskprocess", Id(port), "taskname=\"downloadfw\"", "phase=\"end\""}, from);
    }

    // The "taskprocess" notifications for COM`port` among [from, to].
    std::vector<Step> Steps(int port, size_t from, size_t to) const {
        std::vector<Step> steps;
        const std::vector<std::string> received = agent_.Received();
        for (size_t i = from; i <= to && i < received.size(); ++i) {
            const std::string& text = received[i];
            if (text.rfind("<taskprocess", 0) != 0 || text.find(Id(port)) == std::string::npos)
                continue;
            steps.push_back({Attribute(text, "taskname"), Attribute(text, "phase"),
                             Attribute(text, "progress"), Attribute(text, "msgtype")});
        }
        return steps;
    }

    struct OfferedDevices {
        std::vector<SimulatedDevice*> devices;
        std::vector<Release> releases;
    };

    // One device per port, numbered on from `firstNumber`, each offered its
    // own release; plugged in before the agent starts, so that its start-up
    // pass reads and checks them all.
    OfferedDevices PlugOfferedDevices(const std::vector<int>& ports, uint32_t firstNumber,
                                      uint32_t firstElemid) {
        OfferedDevices offered;
        for (size_t i = 0; i < ports.size(); ++i) {
            const auto number = static_cast<uint32_t>(firstNumber + i);
            SimulatedDevice& device = agent_.AddDevice(number, 100ms);
            offered.releases.emplace_back(number);
            agent_.Server().Offer(device.Uin(), offered.releases.back().Offered(
                                                    static_cast<uint32_t>(firstElemid + 2 * i)));
            device.Plug("COM" + std::to_string(ports[i]));
            offered.devices.push_back(&device);
        }
        return offered;
    }

    // Waits until the server has accepted `count` posts to `page`.
    std::vector<std::string> WaitForPosts(const std::string& page, size_t count) {
        const auto end = std::chrono::steady_clock::now() + 60s;
        std::vector<std::string> posts = agent_.Server().Accepted(page);
        while (posts.size() < count && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(20ms);
            posts = agent_.Server().Accepted(page);
        }
        return posts;
    }

    // Every device of `offered` on `ports` ends one update well, holds its
    // release and took each of its two objects once.
    void ExpectEachUpdatedOnce(const std::vector<int>& ports, const OfferedDevices& offered,
                               size_t from) {
        for (int port : ports) {
            const int ended = UpdateEnd(port, from);
            ASSERT_GE(ended, 0) << "COM" << port << " was not updated";
            EXPECT_EQ(Attribute(agent_.Received()[ended], "msgtype"), "0") << "COM" << port;
        }
        for (size_t i = 0; i < ports.size(); ++i) {
            ExpectHolds(*offered.devices[i], offered.releases[i].main);
            EXPECT_EQ(offered.devices[i]->Device().WriteOutcomes().size(), 2u)
                << "COM" << ports[i] << " written more than once";
            size_t ends = 0;
            for (const Step& step : Steps(ports[i], from, agent_.Received().size()))
                ends += step.task == "updatefw" && step.phase == "end";
            EXPECT_EQ(ends, 1u) << "COM" << ports[i];
        }
    }

    static void ExpectHolds(SimulatedDevice& device, const Nvx::Hw::binary_object& object) {
        EXPECT_EQ(device.ObjectVersion(object.strName), object.ulVersion) << object.strName;
        EXPECT_EQ(device.ObjectData(object.strName), object.data) << object.strName;
    }

    AgentHarness agent_{FastAgent()};
};

TEST_F(FirmwareUpdate, OneDeviceIsUpdatedStepByStepAndItsLogReachesTheServer) {
    SimulatedDevice& device = agent_.AddDevice(42, 100ms);
    const std::string bootLog = "boot: firmware 2 running\r\n";
    device.Device().SetRestartLog(SimBytes(bootLog.begin(), bootLog.end()));
    const Release release(42);
    OfferedOptions options;
    options.needLog = true;
    agent_.Server().Offer(device.Uin(), release.Offered(11), options);

    ASSERT_TRUE(agent_.StartAgent()) << agent_.Error();
    device.Plug("COM5");
    const int checked = WaitForCheck(5);
    ASSERT_GE(checked, 0) << "no update check ended";
    EXPECT_EQ(Attribute(agent_.Received()[checked], "state"), "0");

    const int ended = Update(5);
    ASSERT_GE(ended, 0) << "the update did not end";
    const std::vector<Step> expected = {
        {"downloadfw", "begin", "0", "1"},      {"downloadfw", "inprogress", "0.5", "1"},
        {"downloadfw", "inprogress", "1", "1"}, {"downloadfw", "end", "1", "1"},
        {"updatefw", "begin", "0", "1"},        {"updatefw", "inprogress", "0", "1"},
        {"updatefw", "inprogress", "0.5", "1"}, {"updatefw", "end", "1", "0"},
    };
    EXPECT_EQ(Steps(5, checked + 1, ended), expected);
    EXPECT_EQ(Attribute(agent_.Received()[ended], "error_description"), "");

    ExpectHolds(device, release.main);
    ExpectHolds(device, release.module);

    // Each object was asked for once, for this device.
    std::vector<std::string> asked;
    for (const auto& request : agent_.Server().Requests()) {
        if (request.page != "getobj.aspx") continue;
        EXPECT_EQ(request.params.at("deviceid"), device.Uin());
        asked.push_back(request.params.at("objid"));
    }
    EXPECT_EQ(asked, (std::vector<std::string>{"11", "12"}));

    // The server asked for the device's log: the update's trace, with what
    // the device said after its restart, is posted once.
    const std::vector<std::string> traces = WaitForPosts("posttrace.aspx", 1);
    ASSERT_EQ(traces.size(), 1u);
    const std::string& trace = traces.front();
    EXPECT_NE(trace.find("<DeviceId>" + device.Uin() + "</DeviceId>"), std::string::npos) << trace;
    EXPECT_NE(trace.find("<Pid>NONE</Pid>"), std::string::npos) << trace;
    EXPECT_NE(trace.find("BinObject 'ext.mod' success writed"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Update finished"), std::string::npos) << trace;
    EXPECT_NE(trace.find("boot: firmware 2 running"), std::string::npos) << trace;

    EXPECT_EQ(agent_.StopAgent(), 0);
}

TEST_F(FirmwareUpdate, ALogThatCouldNotBePostedGoesWithTheNextOne) {
    // A fresh data folder: the agent makes the backlog's folder itself.
    OfferedOptions options;
    options.needLog = true;
    SimulatedDevice& first = agent_.AddDevice(42, 100ms);
    SimulatedDevice& second = agent_.AddDevice(43, 100ms);
    agent_.Server().Offer(first.Uin(), Release(42).Offered(11), options);
    agent_.Server().Offer(second.Uin(), Release(43).Offered(21), options);
    agent_.Server().AddFault("posttrace.aspx", ServerFault::Status(503));
    first.Plug("COM5");
    second.Plug("COM6");
    ASSERT_TRUE(agent_.StartAgent()) << agent_.Error();
    ASSERT_GE(WaitForCheck(5), 0);
    ASSERT_GE(WaitForCheck(6), 0);

    // The first log's post fails. The second update starts after that post,
    // so its upload, on the same queue, comes after the backlog was written.
    ASSERT_GE(Update(5), 0);
    ASSERT_TRUE(agent_.Server().WaitForRequest("posttrace.aspx", 60s))
        << "the first log was never posted";
    ASSERT_GE(Update(6), 0);
    const std::vector<std::string> traces = WaitForPosts("posttrace.aspx", 1);
    ASSERT_EQ(traces.size(), 1u);
    const std::string& trace = traces.front();
    const size_t secondBlock = trace.find("<DeviceId>" + second.Uin() + "</DeviceId>");
    const size_t firstBlock = trace.find("<DeviceId>" + first.Uin() + "</DeviceId>");
    ASSERT_NE(secondBlock, std::string::npos) << trace;
    ASSERT_NE(firstBlock, std::string::npos) << "the earlier log was lost: " << trace;
    EXPECT_LT(secondBlock, firstBlock) << "the backlog goes behind the new log";
    EXPECT_EQ(agent_.StopAgent(), 0);
}

TEST_F(FirmwareUpdate, UpdateAllUpdatesEveryDeviceOneAfterAnother) {
    const std::vector<int> ports = {5, 6, 7};
    const auto [devices, releases] = PlugOfferedDevices(ports, 50, 20);
    ASSERT_TRUE(agent_.StartAgent()) << agent_.Error();
    for (int port : ports) ASSERT_GE(WaitForCheck(port), 0) << "COM" << port << " was not checked";

    const size_t from = agent_.Received().size();
    ASSERT_TRUE(agent_.Command("<updateall/>").Replied("<ok/>"));
    std::vector<int> ends;
    for (int port : ports) {
        ends.push_back(UpdateEnd(port, from));
        ASSERT_GE(ends.back(), 0) << "COM" << port << " was not updated";
        EXPECT_EQ(Attribute(agent_.Received()[ends.back()], "msgtype"), "0") << "COM" << port;
    }
    for (size_t i = 0; i < devices.size(); ++i) {
        ExpectHolds(*devices[i], releases[i].main);
        ExpectHolds(*devices[i], releases[i].module);
    }
    // One device at a time, in the order of their ports: the next download
    // begins only after the previous device's update has ended.
    for (size_t i = 1; i < ports.size(); ++i) {
        const int begins = agent_.WaitForNotice(
            {"<taskprocess", Id(ports[i]), "taskname=\"downloadfw\"", "phase=\"begin\""}, from);
        EXPECT_GT(begins, ends[i - 1]) << "COM" << ports[i];
    }
    EXPECT_EQ(agent_.StopAgent(), 0);
}

// A person updates one device and at once asks for "update all": every
// device is updated once, the pass passes over the one updated on its own
// without a word, and it reaches the last device.
TEST_F(FirmwareUpdate, UpdateAllRightAfterOneDevicesOwnUpdateReachesEveryDevice) {
    const std::vector<int> ports = {3, 4, 5};
    const auto [devices, releases] = PlugOfferedDevices(ports, 60, 30);
    ASSERT_TRUE(agent_.StartAgent()) << agent_.Error();
    for (int port : ports) ASSERT_GE(WaitForCheck(port), 0) << "COM" << port << " was not checked";

    const size_t from = agent_.Received().size();
    ASSERT_TRUE(agent_.Command("<updatefw id=\"4\" />").Replied("<ok/>"));
    ASSERT_TRUE(agent_.Command("<updateall/>").Replied("<ok/>"));
    for (int port : ports) {
        const int ended = UpdateEnd(port, from);
        ASSERT_GE(ended, 0) << "COM" << port << " was not updated";
        EXPECT_EQ(Attribute(agent_.Received()[ended], "msgtype"), "0") << "COM" << port;
    }
    for (size_t i = 0; i < devices.size(); ++i) {
        ExpectHolds(*devices[i], releases[i].main);
        EXPECT_EQ(devices[i]->Device().WriteOutcomes().size(), 2u) << "COM" << ports[i];
    }
    for (size_t i = from; i < agent_.Received().size(); ++i)
        EXPECT_EQ(agent_.Received()[i].find("<message"), std::string::npos) << agent_.Received()[i];
    EXPECT_EQ(agent_.StopAgent(), 0);
}

// A person forces the update of one device and at once asks for "update
// all": the forced update writes it, the pass passes over it without a word
// and updates the others; no device is written twice.
TEST_F(FirmwareUpdate, UpdateAllRightAfterAForcedUpdateWritesEveryDeviceOnce) {
    const std::vector<int> ports = {3, 4, 5};
    const OfferedDevices offered = PlugOfferedDevices(ports, 70, 40);
    ASSERT_TRUE(agent_.StartAgent()) << agent_.Error();
    for (int port : ports) ASSERT_GE(WaitForCheck(port), 0) << "COM" << port << " was not checked";

    const size_t from = agent_.Received().size();
    ASSERT_TRUE(agent_.Command("<force_updatefw id=\"3\" />").Replied("<ok/>"));
    ASSERT_TRUE(agent_.Command("<updateall/>").Replied("<ok/>"));
    ExpectEachUpdatedOnce(ports, offered, from);
    EXPECT_EQ(offered.devices[0]->Device().ShellTexts(), std::vector<std::string>{"create"});
    for (size_t i = from; i < agent_.Received().size(); ++i)
        EXPECT_EQ(agent_.Received()[i].find("<message"), std::string::npos) << agent_.Received()[i];
    EXPECT_EQ(agent_.StopAgent(), 0);
}

// "update all" is writing a device when a client asks for that device's own
// update: the request is refused as an update that cannot start, and every
// device is still written once.
TEST_F(FirmwareUpdate, AnUpdateAskedForWhileThePassWritesTheDeviceIsRefused) {
    const std::vector<int> ports = {3, 4, 5};
    const OfferedDevices offered = PlugOfferedDevices(ports, 80, 50);
    ASSERT_TRUE(agent_.StartAgent()) << agent_.Error();
    for (int port : ports) ASSERT_GE(WaitForCheck(port), 0) << "COM" << port << " was not checked";

    // The request goes out the moment COM3 takes its first object, and the
    // write goes on once the agent has answered it.
    struct Trigger {
        platform::Event asked;
        std::atomic<bool> replied{false};
        std::atomic<int> writes{0};
        char writeCommand[8] = {};
    };
    auto trigger = std::make_shared<Trigger>();
    std::snprintf(trigger->writeCommand, sizeof trigger->writeCommand, "rx %02X ",
                  PF_CMD_WRITE_OBJECT);
    SimulatedDevice& third = *offered.devices[0];
    third.Sim().SetTrace([trigger, this](const std::string& line) {
        if (line.rfind(trigger->writeCommand, 0) != 0 || ++trigger->writes != 1) return;
        trigger->replied = agent_.Command("<updatefw id=\"3\" />").Replied("<ok/>");
        trigger->asked.Set();
    });

    const size_t from = agent_.Received().size();
    ASSERT_TRUE(agent_.Command("<updateall/>").Replied("<ok/>"));
    ASSERT_TRUE(trigger->asked.Wait(60s)) << "COM3 was never written";
    EXPECT_TRUE(trigger->replied);
    ExpectEachUpdatedOnce(ports, offered, from);
    third.Sim().SetTrace(nullptr);
    EXPECT_GE(agent_.WaitForNotice(
                  {"<message", "msgtype=\"2\"", "Не удалось запустить процесс обновления прошивки"},
                  from),
              0);
    size_t downloads = 0;
    for (const Step& step : Steps(3, from, agent_.Received().size()))
        downloads += step.task == "downloadfw" && step.phase == "begin";
    EXPECT_EQ(downloads, 1u);
    EXPECT_EQ(agent_.StopAgent(), 0);
}

// The device the user chose is unplugged while its firmware downloads from a
// slow server, and another takes its port: the newcomer is read as itself,
// and the firmware is written into nothing.
TEST_F(FirmwareUpdate, FirmwareForADeviceThatLeftIsNotWrittenIntoTheOneThatTookItsPort) {
    SimulatedDevice& chosen = agent_.AddDevice(42, 100ms);
    SimulatedDevice& newcomer = agent_.AddDevice(43, 100ms);
    agent_.Server().Offer(chosen.Uin(), Release(42).Offered(11));
    agent_.Server().AddFault("getobj.aspx", ServerFault::Delay(1500ms));

    ASSERT_TRUE(agent_.StartAgent()) << agent_.Error();
    chosen.Plug("COM5");
    ASSERT_GE(WaitForCheck(5), 0);
    const size_t from = agent_.Received().size();
    ASSERT_TRUE(agent_.Command("<updatefw id=\"5\" />").Replied("<ok/>"));
    ASSERT_GE(agent_.WaitForNotice(
                  {"<taskprocess", Id(5), "taskname=\"downloadfw\"", "phase=\"begin\""}, from),
              0);
    chosen.Unplug();
    ASSERT_GE(agent_.WaitForNotice({"<devremove", Id(5)}, from), 0);
    newcomer.Plug("COM5");

    const int ended = UpdateEnd(5, from);
    ASSERT_GE(ended, 0);
    const std::string end = agent_.Received()[ended];
    EXPECT_EQ(Attribute(end, "msgtype"), "2") << end;
    EXPECT_EQ(Attribute(end, "error_description"), "Устройство отключено") << end;
    EXPECT_GE(agent_.WaitForNotice({"<deviceinfo", Id(5), "name=\"" + newcomer.Uin() + "\""}, from),
              0);
    EXPECT_TRUE(newcomer.Device().WriteOutcomes().empty());
    EXPECT_TRUE(newcomer.Device().ShellTexts().empty());
    EXPECT_EQ(newcomer.ObjectVersion("main"), 1u);
    EXPECT_EQ(chosen.ObjectVersion("main"), 1u);
    EXPECT_EQ(agent_.StopAgent(), 0);
}

TEST_F(FirmwareUpdate, AConnectionCutOnceIsResumedAndTheObjectArrivesWhole) {
    SimulatedDevice& device = agent_.AddDevice(42, 100ms);
    const Release release(42);
    agent_.Server().Offer(device.Uin(), release.Offered(11));
    agent_.Server().AddFault("getobj.aspx", ServerFault::CutAfter(3000));

    ASSERT_TRUE(agent_.StartAgent()) << agent_.Error();
    device.Plug("COM5");
    ASSERT_GE(WaitForCheck(5), 0);
    const int ended = Update(5);
    ASSERT_GE(ended, 0);
    EXPECT_EQ(Attribute(agent_.Received()[ended], "msgtype"), "0");
    ExpectHolds(device, release.main);
    ExpectHolds(device, release.module);

    size_t mainRequests = 0;
    for (const auto& request : agent_.Server().Requests())
        if (request.page == "getobj.aspx" && request.params.at("objid") == "11") ++mainRequests;
    EXPECT_EQ(mainRequests, 2u);
    EXPECT_EQ(agent_.StopAgent(), 0);
}

TEST_F(FirmwareUpdate, ADownloadThatStaysCutFailsAndLeavesTheDeviceUntouched) {
    SimulatedDevice& device = agent_.AddDevice(42, 100ms);
    const std::optional<std::vector<uint8_t>> oldMain = device.ObjectData("main");
    const auto oldObjects = device.Device().Objects();
    const Release release(42);
    agent_.Server().Offer(device.Uin(), release.Offered(11));
    // The first object arrives whole; every attempt at the second breaks at
    // the same byte, so the resumed download never moves on.
    agent_.Server().AddFault("getobj.aspx", ServerFault{});
    for (int attempt = 0; attempt < 1000; ++attempt)
        agent_.Server().AddFault("getobj.aspx", ServerFault::CutAfter(5000));

    ASSERT_TRUE(agent_.StartAgent()) << agent_.Error();
    device.Plug("COM5");
    ASSERT_GE(WaitForCheck(5), 0);
    const size_t from = agent_.Received().size();
    ASSERT_TRUE(agent_.Command("<updatefw id=\"5\" />").Replied("<ok/>"));
    const int failed = DownloadEnd(5, from);
    ASSERT_GE(failed, 0) << "the download did not end";
    const std::string failure = agent_.Received()[failed];
    EXPECT_EQ(Attribute(failure, "msgtype"), "2") << failure;
    EXPECT_EQ(Attribute(failure, "category"), "0") << failure;
    EXPECT_NE(Attribute(failure, "error_description"), "") << failure;

    // Nothing was written, deleted or erased.
    EXPECT_EQ(device.ObjectVersion("main"), 1u);
    EXPECT_EQ(device.ObjectData("main"), oldMain);
    EXPECT_EQ(device.Device().Objects().size(), oldObjects.size());
    EXPECT_TRUE(device.Device().WriteOutcomes().empty());
    EXPECT_TRUE(device.Device().ShellTexts().empty());

    agent_.Server().ClearFaults();
    const int ended = Update(5);
    ASSERT_GE(ended, 0);
    EXPECT_EQ(Attribute(agent_.Received()[ended], "msgtype"), "0");
    ExpectHolds(device, release.main);
    ExpectHolds(device, release.module);
    // The failed download led to no write: what follows it begins with the
    // second command's download.
    const std::vector<Step> retried = Steps(5, failed + 1, ended);
    ASSERT_FALSE(retried.empty());
    EXPECT_EQ(retried.front(), (Step{"downloadfw", "begin", "0", "1"}));
    EXPECT_EQ(agent_.StopAgent(), 0);
}

// The device leaves two blocks of the write unanswered: the write fails, and
// the second pass writes the whole firmware again, not the rest of the
// abandoned transfer followed by the new one.
TEST_F(FirmwareUpdate, AWriteCutByADeviceThatFellSilentIsWrittenWholeByTheSecondPass) {
    SimulatedDevice& device = agent_.AddDevice(42, 100ms);
    const Release release(42);
    agent_.Server().Offer(device.Uin(), release.Offered(11));
    char data[8];
    std::snprintf(data, sizeof data, "rx %02X ", PF_FRAME_DATA);
    auto writing = std::make_shared<platform::Event>(platform::Event::Mode::ManualReset, false);
    device.Sim().SetTrace([writing, prefix = std::string(data)](const std::string& line) {
        if (line.rfind(prefix, 0) == 0) writing->Set();
    });
    ASSERT_TRUE(agent_.StartAgent()) << agent_.Error();
    device.Plug("COM5");
    ASSERT_GE(WaitForCheck(5), 0);
    // A slow line: the write lasts seconds.
    device.Sim().SetLineRate(57600);

    const size_t from = agent_.Received().size();
    ASSERT_TRUE(agent_.Command("<updatefw id=\"5\" />").Replied("<ok/>"));
    ASSERT_TRUE(writing->Wait(60s)) << "the write never began";
    device.Sim().Faults().DropRequests(2);
    const int ended = UpdateEnd(5, from);
    device.Sim().SetTrace(nullptr);
    ASSERT_GE(ended, 0) << "the update did not end";
    EXPECT_EQ(Attribute(agent_.Received()[ended], "msgtype"), "0") << agent_.Received()[ended];
    ExpectHolds(device, release.main);
    ExpectHolds(device, release.module);
    EXPECT_EQ(agent_.StopAgent(), 0);
}

TEST_F(FirmwareUpdate, ADeviceUnpluggedWhileBeingWrittenFailsAndUpdatesOncePluggedInAgain) {
    SimulatedDevice& device = agent_.AddDevice(42, 100ms);
    // A large module, written second: its write is under way when the device goes.
    const Release release(42, 256 * 1024);
    agent_.Server().Offer(device.Uin(), release.Offered(11));

    // The device falls silent the moment the host starts writing the second
    // object, as one that is being pulled out; the test then unplugs it.
    // The simulator's trace names every frame it takes ("rx 8A command, ...").
    struct Trigger {
        platform::Event secondWriteStarted;
        int writes = 0;
        char writeCommand[8] = {};
    };
    auto trigger = std::make_shared<Trigger>();
    std::snprintf(trigger->writeCommand, sizeof trigger->writeCommand, "rx %02X ",
                  PF_CMD_WRITE_OBJECT);
    SimFaultPlan& faults = device.Sim().Faults();
    device.Sim().SetTrace([trigger, &faults](const std::string& line) {
        if (line.rfind(trigger->writeCommand, 0) != 0 || ++trigger->writes != 2) return;
        faults.DropRequests(1 << 30);
        trigger->secondWriteStarted.Set();
    });

    ASSERT_TRUE(agent_.StartAgent()) << agent_.Error();
    device.Plug("COM5");
    ASSERT_GE(WaitForCheck(5), 0);
    const size_t from = agent_.Received().size();
    ASSERT_TRUE(agent_.Command("<updatefw id=\"5\" />").Replied("<ok/>"));
    ASSERT_TRUE(trigger->secondWriteStarted.Wait(60s)) << "the second object was never written";
    device.Unplug();

    const int failed = UpdateEnd(5, from);
    ASSERT_GE(failed, 0) << "the interrupted update did not end";
    const std::string failure = agent_.Received()[failed];
    EXPECT_EQ(Attribute(failure, "msgtype"), "2") << failure;
    EXPECT_EQ(Attribute(failure, "progress"), "1") << failure;
    EXPECT_GE(agent_.WaitForNotice({"<devremove", Id(5)}, from), 0);
    EXPECT_NE(device.ObjectVersion("ext.mod"), 2u);

    // The agent carries on and no longer lists the device.
    ASSERT_TRUE(agent_.AgentRunning());
    EXPECT_TRUE(agent_.Command("<getalldevinfo/>").Replied("<result></result>"));

    device.Sim().SetTrace(nullptr);
    device.Sim().Faults().Clear();
    const size_t replugged = agent_.Received().size();
    device.Plug("COM5");
    ASSERT_GE(WaitForCheck(5, replugged), 0) << "the device was not checked again";
    const int ended = Update(5);
    ASSERT_GE(ended, 0);
    EXPECT_EQ(Attribute(agent_.Received()[ended], "msgtype"), "0") << agent_.Received()[ended];
    ExpectHolds(device, release.main);
    ExpectHolds(device, release.module);
    EXPECT_EQ(agent_.StopAgent(), 0);
}

}  // namespace
