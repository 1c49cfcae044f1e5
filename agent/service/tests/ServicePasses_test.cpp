// Check passes and update passes end to end: simulated devices, the fake
// update server and the recording notice server in the utility's place.
#include <atomic>
#include <cstdio>

#include "agent/device/PraxoAdapter.h"
#include "agent/service/tests/ServiceTestSupport.h"
#include "device_link/PraxoCommands.h"

using namespace std::chrono_literals;
using namespace service_testing;
using namespace Zuv::Service;

namespace {

// The text stops after the id's closing quote, so id 3 does not match id 30. A caller that appends
// " connect=" relies on that attribute coming next in the notice.
std::string InfoOf(int id) { return "<deviceinfo id=\"" + std::to_string(id) + "\""; }
std::string CheckEndOf(int id) {
    return "<hasfwupdate id=\"" + std::to_string(id) + "\" phase=\"end\"";
}
// Builds one unbroken run of text, so id, taskname and phase must stand in the notice in this
// order. The msgtype is passed to WaitFor as a part of its own, because other attributes may stand
// between.
std::string TaskOf(int id, const std::string& task, const std::string& phase) {
    return "<taskprocess id=\"" + std::to_string(id) + "\" taskname=\"" + task + "\" phase=\"" +
           phase + "\"";
}

class ServicePassesTest : public ServiceTest {
protected:
    // Reads and checks the devices once, as the start-up pass does.
    void ReadAtStartUp(const std::vector<std::wstring>& ports) {
        // The devices must be plugged in already. A failed ASSERT in this helper leaves the helper
        // alone, and the test that called it goes on.
        service_->_queue_get_device_info(ports, false);
        // PortNumber turns COM3 into id 3. The end notice is accepted whatever its result, and no
        // start index is given, so an earlier check of the same port would satisfy the wait too.
        for (const std::wstring& port : ports)
            ASSERT_GE(WaitFor({CheckEndOf(PortNumber(port))}), 0);
    }
    // Three devices plugged in as COM3 to COM5, with nothing newer on the
    // server or, when `updatesOffered`, each with an update.
    struct ThreeDevices {
        // A nested struct has no link to an object of the enclosing class, so the fixture is
        // handed in for its Offer methods.
        explicit ThreeDevices(ServicePassesTest& test, bool updatesOffered = false) {
            int port = 3;
            for (SimulatedDevice* device : {&a, &b, &c}) {
                if (updatesOffered) {
                    test.OfferUpdate(*device);
                } else {
                    test.OfferNothingNew(*device);
                }
                // Gives a, b and c the ports COM3, COM4 and COM5, and so the ids 3, 4 and 5 in the
                // notices.
                device->Plug("COM" + std::to_string(port++));
            }
        }
        // Members are built before the constructor's body runs, so the loop above can use them
        // although they are declared below it.
        SimulatedDevice a{1}, b{2}, c{3};
    };

    // Counts the firmware downloads asked of the server. Each comparison adds 0 or 1.
    size_t ObjectRequests() const {
        size_t count = 0;
        for (const auto& request : server_->Requests()) count += request.page == "getobj.aspx";
        return count;
    }

    // Looks at what has arrived so far and does not wait. A test that expects false has to let the
    // queues run dry first, or a late notice goes unseen.
    bool AnyReceived(const std::string& part, size_t from = 0) {
        // One copy serves the whole search, so the size and the elements agree even while notices
        // keep arriving.
        const auto texts = Received();
        for (size_t i = from; i < texts.size(); ++i)
            if (Has(texts[i], {part})) return true;
        return false;
    }
};

TEST_F(ServicePassesTest, APassReadsAndChecksOneDeviceAfterAnother) {
    ThreeDevices devices(*this);
    StartService();
    service_->_queue_get_device_info({L"COM3", L"COM4", L"COM5"}, false);

    // Collects nine indexes: info, check begin and check end for device 3, then for 4, then for 5.
    // If they strictly rise, device 4's info came after device 3's check had ended.
    std::vector<int> order;
    for (int id : {3, 4, 5}) {
        order.push_back(WaitFor({InfoOf(id)}));
        order.push_back(
            WaitFor({"<hasfwupdate id=\"" + std::to_string(id) + "\" phase=\"begin\""}));
        order.push_back(WaitFor({CheckEndOf(id)}));
    }
    // A notice that never came gives a negative index. Testing the first one is enough: the first
    // negative index after it would fail to exceed its predecessor in the loop below.
    ASSERT_GE(order.front(), 0);
    for (size_t i = 1; i < order.size(); ++i) EXPECT_LT(order[i - 1], order[i]) << i;
    // The last end notice may be seen while the task that sent it is still running, so the queue
    // is drained before the pending checks are looked at.
    DrainServerQueue();
    EXPECT_TRUE(service_->PendingChecks().empty());
    EXPECT_EQ(service_->Devices().size(), 3u);
}

// Whatever happens to one device's read or check, or to the pass itself,
// every device present is read, checked and listed: none waits for a pass
// that never comes.
TEST_F(ServicePassesTest, EveryDevicePresentIsReadAndListedWhateverHappensToAnother) {
    // What disturbs the pass while the read of the first device waits for the link.
    enum class During { Nothing, CheckCommand, SecondReplugged };
    struct Case {
        const char* what;
        bool serverDown;
        bool firstSilent;
        During during;
    };
    for (const Case& c : {
             Case{"start-up with the update server unreachable", true, false, During::Nothing},
             Case{"start-up with a silent first device", false, true, During::Nothing},
             Case{"checkupdate while the start-up pass reads the first device", false, false,
                  During::CheckCommand},
             Case{"second device replugged in a pass the unreachable server cuts", true, false,
                  During::SecondReplugged},
         }) {
        SCOPED_TRACE(c.what);
        SimulatedDevice first(1), second(2);
        OfferNothingNew(first);
        OfferNothingNew(second);
        first.Plug("COM3");
        second.Plug("COM4");
        StartService();
        StartWatching();
        const std::vector<std::wstring> present{L"COM3", L"COM4"};
        // Known devices, so that the removal is announced before the return.
        if (c.during == During::SecondReplugged) ReadAtStartUp(present);
        // In the replug case the start-up read has already sent info and end notices for both
        // devices. Waiting from here on keeps those from being taken for the disturbed pass's own.
        const size_t from = Received().size();
        // Comes after the start-up read, so in the replug case both devices were checked with the
        // server up and just the second pass meets the dead one.
        if (c.serverDown) server_->Stop();
        if (c.firstSilent) first.sim.Faults().DropRequests(100000);
        {
            // The first device's read waits for the link while the pass is disturbed.
            auto session = Nvx::Hw::CPraxoAdapter::LockLink();
            // With devices already known the pass is a check command. In the other cases the same
            // two ports are read for the first time.
            if (c.during == During::SecondReplugged)
                service_->CheckUpdate(false);
            else
                service_->_queue_get_device_info(present, false);
            // A second pass is asked for while the first still waits for the link on its first
            // device. Both devices have to be read all the same.
            if (c.during == During::CheckCommand) service_->CheckUpdate(false);
            if (c.during == During::SecondReplugged) {
                second.Unplug("COM4");
                // The link is still held here, so this wait also shows that a removal is handled
                // without waiting for the session to end.
                const int removed = WaitFor({"<devremove id=\"4\""}, from);
                ASSERT_GE(removed, 0);
                second.Plug("COM4");
                // Searching from the removal's index makes sure that the arrival found is the
                // return and not an earlier one.
                ASSERT_GE(WaitFor({"<devarrival id=\"4\""}, static_cast<size_t>(removed)), 0)
                    << "the return was not announced";
            }
        }

        // No connect value is asked of device 3, as it is silent in one case. Device 4 must come
        // out identified and under its own name in all of them.
        ASSERT_GE(WaitFor({InfoOf(3)}, from), 0);
        ASSERT_GE(WaitFor({InfoOf(4) + " connect=\"2\"", "name=\"" + second.Uin() + "\""}, from), 0)
            << "device 4 was never read";
        ASSERT_GE(WaitFor({CheckEndOf(4)}, from), 0);
        // Reads lead to server checks, so the device queue is drained before the server queue.
        DrainDeviceQueue();
        DrainServerQueue();
        const std::vector<device_state> devices = service_->Devices();
        ASSERT_EQ(devices.size(), 2u);
        // COM4 is expected second in the list even after it left and came back.
        EXPECT_EQ(devices[1].port, L"COM4");
        EXPECT_EQ(devices[1].connect, kConnectIdentified);
        EXPECT_TRUE(service_->PendingChecks().empty());
        // The fixture is ended and set up again by hand between cases, while this case's devices
        // still exist. The last SetUp is matched by the TearDown that gtest runs itself.
        TearDown();
        SetUp();
    }
}

TEST_F(ServicePassesTest, ADeviceThatLeavesBeforeItsTurnIsPassedOverAndThePassGoesOn) {
    ThreeDevices devices(*this);
    StartService();
    StartWatching();
    ReadAtStartUp({L"COM3", L"COM4", L"COM5"});
    // The start-up read announced device 3 already, so the later search for its info has to begin
    // here.
    const size_t from = Received().size();
    {
        // The pass waits for the link while COM3, its first device, leaves.
        auto session = Nvx::Hw::CPraxoAdapter::LockLink();
        service_->CheckUpdate(false);
        devices.a.Unplug("COM3");
        // The removal is seen before the block ends and frees the link. The pass therefore gets to
        // read COM3 only when the device is known to be gone.
        ASSERT_GE(WaitFor({"<devremove id=\"3\""}, from), 0);
    }
    // Devices 4 and 5 stand behind the missing one in the pass, so their check ends show that it
    // went on.
    ASSERT_GE(WaitFor({CheckEndOf(4)}, from), 0);
    ASSERT_GE(WaitFor({CheckEndOf(5)}, from), 0);
    DrainServerQueue();
    EXPECT_FALSE(AnyReceived(InfoOf(3), from));
    EXPECT_EQ(service_->Devices().size(), 2u);
    EXPECT_TRUE(service_->PendingChecks().empty());
}

TEST_F(ServicePassesTest, AnArrivalDuringAPassIsReadOnItsOwnAndSkipsNobody) {
    for (bool arrivalAnswers : {true, false}) {
        SCOPED_TRACE(arrivalAnswers ? "readable arrival" : "unreadable arrival");
        SimulatedDevice a(1), b(2), arriving(6);
        for (auto* d : {&a, &b, &arriving}) OfferNothingNew(*d);
        // The arrival stays silent for far more requests than one read makes, so its read fails.
        if (!arrivalAnswers) arriving.sim.Faults().DropRequests(100000);
        a.Plug("COM3");
        b.Plug("COM4");
        StartService();
        StartWatching();
        service_->_queue_get_device_info({L"COM3", L"COM4"}, false);
        // The arrival is plugged in as soon as device 3's info is out, when the turn of COM4 is
        // normally still to come.
        ASSERT_GE(WaitFor({InfoOf(3)}), 0);
        arriving.Plug("COM6");

        // The info notice comes for a silent arrival as well. A check end is awaited further down
        // just for the one that answers.
        ASSERT_GE(WaitFor({InfoOf(6)}), 0);
        ASSERT_GE(WaitFor({CheckEndOf(3)}), 0);
        ASSERT_GE(WaitFor({CheckEndOf(4)}), 0) << "device 4 was skipped";
        if (arrivalAnswers) {
            ASSERT_GE(WaitFor({CheckEndOf(6)}), 0);
        }
        // Shows that device 4 itself was asked, beyond the end notice having been sent for it.
        EXPECT_GT(b.InfoRequests(), 0u);

        arriving.Unplug("COM6");
        TearDown();
        SetUp();
    }
}

TEST_F(ServicePassesTest, AnAutomaticPassWithAutoUpdateUpdatesEveryDeviceInTurn) {
    SimulatedDevice a(1), b(2);
    OfferUpdate(a);
    OfferUpdate(b);
    a.Plug("COM3");
    b.Plug("COM4");
    StartService(true);
    ReadAtStartUp({L"COM3", L"COM4"});
    // AutoUpdate is on and both devices are out of date, so the start-up pass had the chance to
    // update them.
    EXPECT_FALSE(AnyReceived("taskname=\"downloadfw\"")) << "the start-up pass updates nothing";

    service_->CheckUpdate(true);
    // The msgtype stands for the result: "0" for an update that succeeded, "2" for one that
    // failed.
    const int firstEnd = WaitFor({TaskOf(3, "updatefw", "end"), "msgtype=\"0\""});
    ASSERT_GE(firstEnd, 0);
    // The index is not tested on its own. A missing notice is negative and fails the comparison
    // with firstEnd below.
    const int secondDownload = WaitFor({TaskOf(4, "downloadfw", "begin")});
    const int secondEnd = WaitFor({TaskOf(4, "updatefw", "end"), "msgtype=\"0\""});
    ASSERT_GE(secondEnd, 0);
    EXPECT_LT(firstEnd, secondDownload) << "one device at a time";
    for (auto* d : {&a, &b}) {
        auto main = d->device->ObjectNamed("main");
        ASSERT_TRUE(main);
        // Version 2 is the one offered, so the new object really reached the device and was not
        // merely reported.
        EXPECT_EQ(main->record.ulVersion, 2u);
        EXPECT_TRUE(d->device->ShellTexts().empty()) << "an ordinary update erases nothing";
    }
}

// An update needs both the setting and an automatic pass. Each case has one of the two and lacks
// the other.
TEST_F(ServicePassesTest, NoUpdateFollowsACheckCommandOrAnAutomaticPassWithoutAutoUpdate) {
    struct Case {
        const char* what;
        bool autoUpdate;
        bool automatic;
    };
    for (const Case& c : {Case{"checkupdate with AutoUpdate on", true, false},
                          Case{"daily pass with AutoUpdate off", false, true}}) {
        SCOPED_TRACE(c.what);
        SimulatedDevice a(1);
        OfferUpdate(a);
        a.Plug("COM3");
        StartService(c.autoUpdate);
        ReadAtStartUp({L"COM3"});
        // The start-up check ended with state "0" too, so the wait for the new check has to start
        // here.
        const size_t before = Received().size();
        service_->CheckUpdate(c.automatic);
        // State "0" means that the check found an update. The pass thus had something to install
        // and still must not do so.
        ASSERT_GE(WaitFor({CheckEndOf(3), "state=\"0\""}, before), 0);
        // A download queued by the end of the pass would run and announce itself before this
        // returns.
        DrainServerQueue();
        // The search covers all notices from the start, so the start-up pass is held to the same
        // rule.
        EXPECT_FALSE(AnyReceived("taskname=\"downloadfw\""));
        TearDown();
        SetUp();
    }
}

// The pass that replaces a running one ends as it was asked to, whatever the
// pass it replaced was asked: a daily check that replaces the start-up pass
// still updates, a "checkupdate" that replaces a daily check does not.
TEST_F(ServicePassesTest, APassThatReplacesAnotherKeepsItsOwnAutomaticUpdate) {
    struct Case {
        const char* what;
        bool firstAutomatic;
        bool secondAutomatic;
    };
    for (const Case& c : {Case{"daily check replaces a manual pass", false, true},
                          Case{"checkupdate replaces a daily check", true, false}}) {
        SCOPED_TRACE(c.what);
        SimulatedDevice a(1), b(2);
        OfferUpdate(a);
        OfferUpdate(b);
        a.Plug("COM3");
        b.Plug("COM4");
        // AutoUpdate is on in both cases, so whether an update follows depends on the pass's own
        // automatic flag.
        StartService(true);
        ReadAtStartUp({L"COM3", L"COM4"});
        const size_t from = Received().size();
        {
            // The first pass's read of COM3 is under way when the second replaces it.
            auto session = Nvx::Hw::CPraxoAdapter::LockLink();
            service_->CheckUpdate(c.firstAutomatic);
            // The first pass can finish no read before this call, since the link is held until the
            // block ends.
            service_->CheckUpdate(c.secondAutomatic);
        }
        if (c.secondAutomatic) {
            EXPECT_GE(WaitFor({TaskOf(3, "updatefw", "end"), "msgtype=\"0\""}, from), 0);
            EXPECT_GE(WaitFor({TaskOf(4, "updatefw", "end"), "msgtype=\"0\""}, from), 0);
        } else {
            // COM4 is the last device, so its check end marks the point where an update would
            // follow. The queues are drained after it to let a wrongly started download show
            // itself.
            ASSERT_GE(WaitFor({CheckEndOf(4)}, from), 0);
            DrainDeviceQueue();
            DrainServerQueue();
            EXPECT_TRUE(service_->PendingChecks().empty());
            EXPECT_FALSE(AnyReceived("taskname=\"downloadfw\"", from));
        }
        TearDown();
        SetUp();
    }
}

// A device that no longer needs an update when the update-all pass reaches
// it (its own update, single or forced, came first) is passed over without a
// word, and one whose own update is still under way is not written twice:
// every device is updated once and the pass reaches the last one.
TEST_F(ServicePassesTest, AnUpdateAllPassGoesOnPastADeviceUpdatedBesideIt) {
    // How far COM4's own update has got when the update of all reaches that device, and of which
    // kind it is.
    enum class Beside { SingleFinished, SingleRunning, ForcedRunning };
    struct Case {
        const char* what;
        Beside beside;
    };
    for (const Case& c : {Case{"COM4 updated on its own before updateall", Beside::SingleFinished},
                          Case{"COM4's own update still running", Beside::SingleRunning},
                          Case{"COM4's forced update still running", Beside::ForcedRunning}}) {
        SCOPED_TRACE(c.what);
        ThreeDevices devices(*this, true);
        StartService();
        ReadAtStartUp({L"COM3", L"COM4", L"COM5"});
        device_state fourth;
        // This copy is taken while COM4 is still out of date, and the single and the forced
        // request are both made with it.
        ASSERT_TRUE(service_->_get_device_by_id(4, fourth));
        const size_t from = Received().size();
        if (c.beside == Beside::SingleFinished) {
            service_->_start_firmware_download(fourth);
            ASSERT_GE(WaitFor({TaskOf(4, "updatefw", "end"), "msgtype=\"0\""}, from), 0);
            // Lets the task behind the end notice finish, so that updateall starts with COM4
            // completely done.
            DrainDeviceQueue();
            service_->_cmd_updateall();
        } else {
            // No device work starts before both requests are in.
            auto session = Nvx::Hw::CPraxoAdapter::LockLink();
            if (c.beside == Beside::SingleRunning) {
                // COM4 is taken by its own request before the pass even starts.
                service_->_start_firmware_download(fourth);
                service_->_cmd_updateall();
            } else {
                // The pass is asked for first here. It begins with COM3, whose write waits for the
                // link, so COM4 is still free when the forced request takes it.
                service_->_cmd_updateall();
                service_->_start_forced_update(fourth);
            }
        }

        // COM5 is the last in the pass, so its successful end shows that COM4 did not stop it.
        ASSERT_GE(WaitFor({TaskOf(5, "updatefw", "end"), "msgtype=\"0\""}, from), 0)
            << "the pass stopped before COM5";
        // COM4's own update may outlast the pass. Its download runs before its write, hence the
        // server queue first.
        DrainServerQueue();
        DrainDeviceQueue();
        for (SimulatedDevice* device : {&devices.a, &devices.b, &devices.c}) {
            auto main = device->device->ObjectNamed("main");
            ASSERT_TRUE(main);
            EXPECT_EQ(main->record.ulVersion, 2u);
            // The offered set holds one object, so one update leaves one write outcome and a
            // second update would make it two.
            EXPECT_EQ(device->device->WriteOutcomes().size(), 1u) << "written once";
        }
        // The text says that the device has no updates. A device passed over by the pass must not
        // bring it up in the utility.
        EXPECT_FALSE(AnyReceived("Для устройства нет обновлений", from));
        TearDown();
        SetUp();
    }
}

// Two requests for one device, whichever comes first, write it once: the
// later one is refused as an update that cannot start (an update of all
// passes the device over), and the pass still updates every other device.
TEST_F(ServicePassesTest, TwoRequestsForOneDeviceWriteItOnce) {
    // Which request comes first, and for the two later ones, which kind arrives while the pass is
    // writing COM3.
    enum class Order { ForcedThenUpdateAll, OwnWhileThePassWritesIt, ForcedWhileThePassWritesIt };
    struct Case {
        const char* what;
        Order order;
    };
    char writeCommand[8] = {};
    // Makes the start of the trace line for a write command. With a one-byte command that is 6
    // characters and the terminator, 7 of the 8 bytes. The closing blank keeps the match to the
    // whole byte.
    std::snprintf(writeCommand, sizeof writeCommand, "rx %02X ", PF_CMD_WRITE_OBJECT);
    for (const Case& c :
         {Case{"forced update of COM3, then at once updateall", Order::ForcedThenUpdateAll},
          Case{"updateall, then COM3's own update while the pass writes it",
               Order::OwnWhileThePassWritesIt},
          Case{"updateall, then a forced update of COM3 while the pass writes it",
               Order::ForcedWhileThePassWritesIt}}) {
        SCOPED_TRACE(c.what);
        // Outlives the devices: their threads call the trace.
        std::atomic<bool> asked{false};
        // The trace below captures this by reference too, so it is declared before the devices for
        // the same reason.
        device_state third;
        ThreeDevices devices(*this, true);
        StartService();
        ReadAtStartUp({L"COM3", L"COM4", L"COM5"});
        ASSERT_TRUE(service_->_get_device_by_id(3, third));
        const size_t from = Received().size();
        if (c.order == Order::ForcedThenUpdateAll) {
            // The forced request takes COM3, and the updateall that follows at once has to pass it
            // over and go on to COM4 and COM5.
            service_->_start_forced_update(third);
        } else {
            // The second request arrives while COM3 takes its first object.
            devices.a.sim.SetTrace([&](const std::string& line) {
                // rfind at position 0 tests how the line starts. Other lines return before the
                // exchange, which gives back the old value: the first write command finds false
                // and goes on, and later ones find true and return.
                if (line.rfind(writeCommand, 0) != 0 || asked.exchange(true)) return;
                if (c.order == Order::OwnWhileThePassWritesIt) {
                    // Runs on the simulated device's thread, in the middle of the pass's write to
                    // COM3.
                    service_->_start_firmware_download(third);
                } else {
                    service_->_start_forced_update(third);
                }
            });
        }
        // In the two trace cases this is the first request, and its write to COM3 sets off the
        // second.
        service_->_cmd_updateall();

        for (int id : {3, 4, 5})
            ASSERT_GE(WaitFor({TaskOf(id, "updatefw", "end"), "msgtype=\"0\""}, from), 0)
                << "COM" << id << " was not updated";
        // Two rounds, because a download queues a write and the end of that write may queue the
        // next download. A single round could miss the work of a second update that was wrongly
        // accepted.
        DrainServerQueue();
        DrainDeviceQueue();
        DrainServerQueue();
        DrainDeviceQueue();
        // Takes the trace away before the variables it refers to go out of scope.
        devices.a.sim.SetTrace(nullptr);
        for (SimulatedDevice* device : {&devices.a, &devices.b, &devices.c}) {
            auto main = device->device->ObjectNamed("main");
            ASSERT_TRUE(main);
            EXPECT_EQ(main->record.ulVersion, 2u);
            EXPECT_EQ(device->device->WriteOutcomes().size(), 1u) << "written once";
        }
        // The refused request may not send an end notice of its own, or the utility would see
        // COM3's update end twice.
        int ends = 0;
        const auto texts = Received();
        for (size_t i = from; i < texts.size(); ++i)
            ends += Has(texts[i], {TaskOf(3, "updatefw", "end")});
        EXPECT_EQ(ends, 1);
        if (c.order == Order::ForcedThenUpdateAll) {
            // A single "create" shows one erase, the forced update's. The pass added none.
            EXPECT_EQ(devices.a.device->ShellTexts(), std::vector<std::string>{"create"});
        } else {
            // If no trace line matched, the second request was never made and the counts above
            // would prove nothing about it.
            EXPECT_TRUE(asked);
            EXPECT_TRUE(devices.a.device->ShellTexts().empty()) << "COM3 was erased";
            // The text says that the update could not be started, which is how the later request
            // is refused.
            EXPECT_TRUE(AnyReceived("Не удалось запустить процесс обновления прошивки", from));
        }
        TearDown();
        SetUp();
    }
}

namespace {

// Holds the queue's worker until the worker is told to stop.
class StopWaiter final : public Zuv::ITaskQueueItem {
public:
    // The event is shared with the test, so it lives as long as either side still uses it.
    explicit StopWaiter(std::shared_ptr<platform::Event> started) : started_(std::move(started)) {}
    void Run(const Zuv::StopHandles& stops) override {
        // Tells the test that the worker is now occupied, so that anything pushed from here on
        // waits behind this item.
        started_->Set();
        // Returns when one of the stop handles is set. The 60 seconds bound the wait if no stop
        // ever comes.
        platform::WaitAny(Zuv::ToWaitables(stops), std::chrono::seconds(60));
    }
    // The test pushes a bare new and keeps no pointer, so the item is left to the queue to delete.
    bool IsAutoDelete() override { return true; }

private:
    std::shared_ptr<platform::Event> started_;
};

}  // namespace

// However an update ends, its device is free again for the next request
// by the time the utility hears of the end.
TEST_F(ServicePassesTest, EveryEndOfAnUpdateFreesItsDevice) {
    enum class End {
        Done,
        WritesFail,
        DownloadFails,
        DownloadDropped,
        DeviceLeaves,
        ForcedDone,
        ForcedServerFails
    };
    struct Case {
        const char* what;
        End end;
        const char* task;  // whose end notice is the update's last
        const char* msgtype;
    };
    // An update that breaks off in its download ends with a downloadfw notice. Once the download
    // has succeeded the last notice is updatefw, also when the device has left meanwhile, as the
    // server is merely slow in that case.
    for (const Case& c : {
             Case{"written", End::Done, "updatefw", "0"},
             Case{"the writes fail", End::WritesFail, "updatefw", "2"},
             Case{"the download fails", End::DownloadFails, "downloadfw", "2"},
             Case{"the download is dropped unrun", End::DownloadDropped, "downloadfw", "2"},
             Case{"the device leaves while its firmware downloads", End::DeviceLeaves, "updatefw",
                  "2"},
             Case{"forced, written", End::ForcedDone, "updatefw", "0"},
             Case{"forced, the server cannot be asked", End::ForcedServerFails, "downloadfw", "2"},
         }) {
        SCOPED_TRACE(c.what);
        SimulatedDevice a(1);
        OfferUpdate(a);
        a.Plug("COM3");
        StartService();
        StartWatching();
        ReadAtStartUp({L"COM3"});
        device_state device;
        ASSERT_TRUE(service_->_get_device_by_id(3, device));
        const size_t from = Received().size();
        switch (c.end) {
            case End::WritesFail:
                // The count is far above the single object of the set, so repeated tries fail as
                // well.
                a.device->FailNextWrites(1000);
                break;
            case End::DownloadFails:
                // Replaces the offered object by text that is no package. The server still answers
                // the request, and the download fails on the content.
                server_->SetObject(11, "not a firmware package");
                break;
            case End::DeviceLeaves:
                // The delay leaves time to unplug the device while the download is still under
                // way.
                server_->AddFault("getobj.aspx", kelm::tools::ServerFault::Delay(1000ms));
                break;
            case End::ForcedServerFails:
                // Set after the start-up check has succeeded, so the failure hits the question
                // that the forced update asks.
                server_->AddFault("getinfo.aspx", kelm::tools::ServerFault::Status(500));
                break;
            default:
                break;
        }
        auto held = std::make_shared<platform::Event>(platform::Event::Mode::ManualReset, false);
        if (c.end == End::DownloadDropped) {
            // Occupies the one place where downloads run, so the download asked for below stays in
            // the queue behind this item.
            service_->ServerQueue().Push(new StopWaiter(held));
            // Without this wait the worker could be stopped before it took the item, and the case
            // would not be the one meant.
            ASSERT_TRUE(held->Wait(60s));
        }
        if (c.end == End::ForcedDone || c.end == End::ForcedServerFails) {
            service_->_start_forced_update(device);
        } else {
            service_->_start_firmware_download(device);
        }
        // Asked right after the request returns: the device is taken within the call, before the
        // queued work is done.
        ASSERT_TRUE(service_->UpdatesUnderWay().Since(L"COM3")) << "not under way once asked for";
        // The stop frees the waiting item and drops the download behind it without running it. The
        // end notice must come all the same.
        if (c.end == End::DownloadDropped) service_->ServerQueue().StopWorker();
        if (c.end == End::DeviceLeaves) {
            // Unplugging before this notice could catch the update ahead of its download, which is
            // another case.
            ASSERT_GE(WaitFor({TaskOf(3, "downloadfw", "begin")}, from), 0);
            a.Unplug("COM3");
        }

        ASSERT_GE(
            WaitFor({TaskOf(3, c.task, "end"), std::string("msgtype=\"") + c.msgtype + "\""}, from),
            0);
        // Free once the utility hears of the end: a request may follow it at once.
        EXPECT_FALSE(service_->UpdatesUnderWay().Since(L"COM3")) << "still under way";
        // The text would mean that the request was refused as one that cannot start. A freshly
        // read device must be accepted.
        EXPECT_FALSE(AnyReceived("Не удалось запустить процесс обновления прошивки", from));
        TearDown();
        SetUp();
    }
}

// A device updated with the whole set its check found out of date needs no
// update, whether or not the server asked for its log; one whose update
// failed is still out of date, and the next "updateall" tries it again.
TEST_F(ServicePassesTest, AnUpdatedDeviceIsNotUpdatedAgainAFailedOneIs) {
    struct Case {
        const char* what;
        bool needLog;
        bool writesFail;
    };
    for (const Case& c :
         {Case{"no log asked for", false, false}, Case{"the server asks for the log", true, false},
          Case{"the update fails, the server asks for the log", true, true}}) {
        SCOPED_TRACE(c.what);
        SimulatedDevice a(1);
        OfferUpdate(a, c.needLog);
        a.Plug("COM3");
        StartService();
        ReadAtStartUp({L"COM3"});
        device_state device;
        ASSERT_TRUE(service_->_get_device_by_id(3, device));
        // An updates value of 0 means out of date, and 2 means nothing to update.
        ASSERT_EQ(device.updates, 0);
        if (c.writesFail) a.device->FailNextWrites(1000);
        service_->_start_firmware_download(device);
        ASSERT_GE(WaitFor({TaskOf(3, "updatefw", "end"),
                           c.writesFail ? "msgtype=\"2\"" : "msgtype=\"0\""}),
                  0);
        DrainDeviceQueue();
        // The state is a copy, so it is fetched again to see what the update changed.
        ASSERT_TRUE(service_->_get_device_by_id(3, device));
        // A failed update leaves the device at 0, which is what lets the next updateall pick it
        // up.
        EXPECT_EQ(device.updates, c.writesFail ? 0 : 2);

        const size_t downloads = ObjectRequests();
        const size_t writes = a.device->WriteOutcomes().size();
        // Shows that the first update was counted. Otherwise an unchanged count later on would
        // mean nothing.
        ASSERT_GE(downloads, 1u);
        const size_t from = Received().size();
        service_->_cmd_updateall();
        if (c.writesFail) {
            // The result is left open, because the device may still be failing its writes. The new
            // download below is what shows the second try.
            ASSERT_GE(WaitFor({TaskOf(3, "updatefw", "end")}, from), 0);
            EXPECT_GT(ObjectRequests(), downloads);
        } else {
            // After updateall the device's own request is tried as well, and its message gives the
            // test something to wait for.
            service_->_start_firmware_download(device);
            ASSERT_GE(WaitFor({"<message msgtype=\"2\"", "Для устройства нет обновлений"}, from),
                      0);
            DrainServerQueue();
            DrainDeviceQueue();
            EXPECT_EQ(ObjectRequests(), downloads);
            EXPECT_EQ(a.device->WriteOutcomes().size(), writes);
            EXPECT_FALSE(AnyReceived("<taskprocess", from));
        }
        TearDown();
        SetUp();
    }
}

// The agent reports a failed check with the state of "nothing to update":
// the device keeps what its last good check found, for the list and for
// "updateall" alike.
TEST_F(ServicePassesTest, AFailedCheckKeepsWhatTheLastGoodOneFound) {
    SimulatedDevice a(1);
    OfferUpdate(a);
    a.Plug("COM3");
    StartService();
    ReadAtStartUp({L"COM3"});
    // Added after the good check, so the device already has its update list when the next check
    // fails.
    server_->AddFault("getinfo.aspx", kelm::tools::ServerFault::Status(500));
    const size_t from = Received().size();
    service_->CheckUpdate(false);
    // The end notice of a failed check carries msgtype "2". Waiting for it makes sure that the
    // failure has been handled before the state is read.
    ASSERT_GE(WaitFor({CheckEndOf(3), "msgtype=\"2\""}, from), 0);
    device_state device;
    ASSERT_TRUE(service_->_get_device_by_id(3, device));
    EXPECT_EQ(device.updates, 0);

    // The failed check supplied no list, so this update has to work from the one the earlier check
    // left.
    service_->_cmd_updateall();
    ASSERT_GE(WaitFor({TaskOf(3, "updatefw", "end"), "msgtype=\"0\""}, from), 0);
    auto main = a.device->ObjectNamed("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->record.ulVersion, 2u);
}

TEST_F(ServicePassesTest, AnUpdateCommandWithNothingOutOfDateQueuesNothing) {
    SimulatedDevice a(1);
    OfferNothingNew(a);
    a.Plug("COM3");
    StartService();
    ReadAtStartUp({L"COM3"});
    device_state device;
    ASSERT_TRUE(service_->_get_device_by_id(3, device));
    EXPECT_EQ(device.updates, 2);

    service_->_start_firmware_download(device);
    ASSERT_GE(WaitFor({"<message msgtype=\"2\"", "Для устройства нет обновлений"}), 0);
    DrainServerQueue();
    DrainDeviceQueue();
    EXPECT_FALSE(AnyReceived("<taskprocess"));
    // A restart would mean that an update session was run on the device with nothing to write.
    EXPECT_EQ(a.device->Restarts(), 0);
}

TEST_F(ServicePassesTest, ADownloadThatEndsAfterItsDeviceLeftReportsTheDeviceDisconnected) {
    StartService();
    const std::vector<Nvx::Hw::binary_object> objects{NewMain()};
    // No device was ever plugged in at COM8. The notice is made by hand, as a download would send
    // it when it ends after its device has gone.
    download_notice end(kNoticeDownload, L"COM8");
    end.phase = kPhaseEnd;
    end.progress = 1.0;
    // The notice holds a pointer, so the vector has to outlive the call that delivers it.
    end.objects = &objects;
    service_->OnServiceTaskNotice(&end);

    const int index =
        WaitFor({TaskOf(8, "updatefw", "end"), "msgtype=\"2\"",
                 "Ошибка процесса обновления прошивки устройства.", "Устройство отключено"});
    ASSERT_GE(index, 0);
    DrainDeviceQueue();
    // The disconnect report is expected to be the very last notice. Any update begun after it
    // would add more.
    EXPECT_EQ(Received().size(), static_cast<size_t>(index) + 1) << "no update was started";
}

// Firmware fetched for one device is never written into another that took
// its port while it downloaded: the end reports the device disconnected, and
// the newcomer is neither erased nor written.
TEST_F(ServicePassesTest, FirmwareDownloadedForOneDeviceIsNotWrittenIntoAnotherOnItsPort) {
    for (bool forced : {false, true}) {
        SCOPED_TRACE(forced ? "forced update" : "update");
        SimulatedDevice chosen(1), newcomer(2);
        OfferUpdate(chosen);
        OfferNothingNew(newcomer);
        chosen.Plug("COM3");
        StartService();
        StartWatching();
        ReadAtStartUp({L"COM3"});
        device_state device;
        ASSERT_TRUE(service_->_get_device_by_id(3, device));
        // A slow server: the device is swapped while its firmware downloads.
        server_->AddFault("getobj.aspx", kelm::tools::ServerFault::Delay(1000ms));
        const size_t from = Received().size();
        if (forced) {
            // Stands for the end of the forced update's question to the server, so the download
            // starts straight from the list given here.
            force_update_notice notice(kNoticeForceUpdate, L"COM3");
            notice.phase = kPhaseEnd;
            notice.msgtype = kNoticeWarning;
            // Names the device that the firmware is meant for. The port alone could not tell it
            // from the newcomer, which is on COM3 as well.
            notice.uin = device.uin;
            notice.objectIds = {11};
            service_->OnServiceTaskNotice(&notice);
        } else {
            service_->_start_firmware_download(device);
        }
        // The swap starts once the download is running, and the server's delay of one second
        // leaves time for it.
        ASSERT_GE(WaitFor({TaskOf(3, "downloadfw", "begin")}, from), 0);
        chosen.Unplug("COM3");
        ASSERT_GE(WaitFor({"<devremove id=\"3\""}, from), 0);
        newcomer.Plug("COM3");

        EXPECT_GE(
            WaitFor({TaskOf(3, "updatefw", "end"), "msgtype=\"2\"",
                     "Ошибка процесса обновления прошивки устройства.", "Устройство отключено"},
                    from),
            0);
        // The newcomer is read and listed under its own name, so it was present and reachable and
        // was still left unwritten.
        ASSERT_GE(WaitFor({InfoOf(3), "name=\"" + newcomer.Uin() + "\""}, from), 0);
        DrainServerQueue();
        DrainDeviceQueue();
        EXPECT_TRUE(newcomer.device->WriteOutcomes().empty());
        EXPECT_TRUE(newcomer.device->ShellTexts().empty()) << "the newcomer was erased";
        // The text announces an update that succeeded. Neither device may be reported that way.
        EXPECT_FALSE(AnyReceived("Загрузка обновления успешно завершилась!", from));
        newcomer.Unplug("COM3");
        TearDown();
        SetUp();
    }
}

TEST_F(ServicePassesTest, AForcedUpdateErasesTheDeviceBeforeWritingTheDownloadedSet) {
    SimulatedDevice a(1);
    OfferUpdate(a);
    a.Plug("COM3");
    StartService();
    ReadAtStartUp({L"COM3"});

    force_update_notice forced(kNoticeForceUpdate, L"COM3");
    forced.phase = kPhaseEnd;
    forced.msgtype = kNoticeWarning;
    const std::string uin = a.Uin();
    // Widens the text character by character, which is right for plain ASCII.
    forced.uin = std::wstring(uin.begin(), uin.end());
    forced.objectIds = {11};
    service_->OnServiceTaskNotice(&forced);

    ASSERT_GE(WaitFor({TaskOf(3, "updatefw", "end"), "msgtype=\"0\""}), 0);
    // The erase shows as a single "create" command.
    EXPECT_EQ(a.device->ShellTexts(), std::vector<std::string>{"create"});
    auto main = a.device->ObjectNamed("main");
    ASSERT_TRUE(main);
    // Also shows the order: had the erase come after the write, the new object would be gone.
    EXPECT_EQ(main->record.ulVersion, 2u);
}

}  // namespace
