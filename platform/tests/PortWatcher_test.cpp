// The port watcher over a fresh port namespace per test: arrival and removal
// of links whoever makes them, and the assignment of COM numbers to USB
// serial devices (the udev side itself needs real devices and is left out).
#include "platform/PortWatcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/testing/TestSandbox.h"

namespace fs = std::filesystem;
using namespace platform;
using namespace std::chrono_literals;

namespace {

class ChangeLog {
public:
    void Add(const PortChange& change) {
        std::lock_guard lock(mutex_);
        changes_.push_back((change.kind == PortChange::Kind::Arrival ? "+" : "-") + change.port);
        changed_.notify_all();
    }
    // The changes once there are n of them (or what came within the time).
    std::vector<std::string> WaitFor(size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 5s, [&] { return changes_.size() >= n; });
        return changes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> changes_;
};

class PortWatcherTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("KELM_RUNTIME_DIR", (base_ / "rt").c_str(), 1); }

    static std::string ReadText(const fs::path& file) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);
        return line;
    }

    platform::testing::TestSandbox sandbox_{"kelm-watch"};
    const fs::path base_ = sandbox_.Path();
};

UsbSerialDevice Device(const std::string& node, const std::string& id,
                       const std::string& product = "ea60") {
    return {node, id.empty() ? "" : "/dev/serial/by-id/" + id, "10c4", product};
}

}  // namespace

TEST_F(PortWatcherTest, ReportsLinksThatComeAndGoButNotThoseAlreadyThere) {
    SetPortLink("COM2", "/dev/pts/2");
    ChangeLog log;
    PortWatcher watcher([&](const PortChange& c) { log.Add(c); }, false);
    ASSERT_TRUE(watcher.Start());

    SetPortLink("COM5", "/dev/pts/5", "USB\\VID_10C4&PID_EA60");
    EXPECT_EQ(log.WaitFor(1), std::vector<std::string>{"+COM5"});
    RemovePortLink("COM2");
    EXPECT_EQ(log.WaitFor(2), (std::vector<std::string>{"+COM5", "-COM2"}));
    // Pointed at another device: the old one went and a new one came.
    SetPortLink("COM5", "/dev/pts/9");
    EXPECT_EQ(log.WaitFor(4), (std::vector<std::string>{"+COM5", "-COM2", "-COM5", "+COM5"}));
    watcher.Stop();

    // Nothing is reported after the stop.
    RemovePortLink("COM5");
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(log.WaitFor(4).size(), 4u);
}

TEST_F(PortWatcherTest, CreatesTheFolderAndSurvivesItsRemoval) {
    ChangeLog log;
    PortWatcher watcher([&](const PortChange& c) { log.Add(c); }, false);
    ASSERT_TRUE(watcher.Start());
    EXPECT_TRUE(fs::is_directory(PortsDir()));
    SetPortLink("COM1", "/dev/pts/1");
    ASSERT_EQ(log.WaitFor(1).size(), 1u);

    fs::remove_all(PortsDir());
    EXPECT_EQ(log.WaitFor(2), (std::vector<std::string>{"+COM1", "-COM1"}));
    SetPortLink("COM3", "/dev/pts/3");
    EXPECT_EQ(log.WaitFor(3), (std::vector<std::string>{"+COM1", "-COM1", "+COM3"}));
}

TEST_F(PortWatcherTest, AssignerGivesTheLowestFreeNumberWithTheHardwareId) {
    SetPortLink("COM1", "/dev/pts/1");  // a simulated device holds COM1
    PortAssigner assigner;
    EXPECT_EQ(assigner.Add(Device("/dev/ttyUSB0", "usb-Kelm_NVX_0001-if00-port0")), "COM2");
    EXPECT_EQ(assigner.Add(Device("/dev/ttyUSB1", "", "0003")), "COM3");
    EXPECT_EQ(ResolvePort("COM2"), fs::path("/dev/serial/by-id/usb-Kelm_NVX_0001-if00-port0"));
    EXPECT_EQ(ResolvePort("COM3"), fs::path("/dev/ttyUSB1"));
    EXPECT_EQ(ReadText(PortsDir() / "COM2.hwid"), "USB\\VID_10C4&PID_EA60");
    EXPECT_EQ(ReadText(PortsDir() / "COM3.hwid"), "USB\\VID_10C4&PID_0003");
    // The same node again is the port it has.
    EXPECT_EQ(assigner.Add(Device("/dev/ttyUSB0", "usb-Kelm_NVX_0001-if00-port0")), "COM2");

    EXPECT_TRUE(assigner.Remove("/dev/ttyUSB0"));
    EXPECT_FALSE(assigner.Remove("/dev/ttyUSB0"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(PortsDir() / "COM2")));
    EXPECT_FALSE(fs::exists(PortsDir() / "COM2.hwid"));
}

TEST_F(PortWatcherTest, AssignerKeepsADevicesNumberAcrossReplugs) {
    PortAssigner assigner;
    EXPECT_EQ(assigner.Add(Device("/dev/ttyUSB0", "dev-a")), "COM1");
    EXPECT_EQ(assigner.Add(Device("/dev/ttyUSB1", "dev-b")), "COM2");
    assigner.Remove("/dev/ttyUSB0");
    // Another device does not take the number the first one had.
    EXPECT_EQ(assigner.Add(Device("/dev/ttyUSB2", "dev-c")), "COM3");
    // Back on another node, by its by-id path: its own number again.
    EXPECT_EQ(assigner.Add(Device("/dev/ttyUSB5", "dev-a")), "COM1");

    // Its number taken meanwhile by someone else: the lowest free one that is nobody's.
    assigner.Remove("/dev/ttyUSB1");
    SetPortLink("COM2", "/dev/pts/7");
    EXPECT_EQ(assigner.Add(Device("/dev/ttyUSB1", "dev-b")), "COM4");
}

TEST_F(PortWatcherTest, SyncAdoptsEarlierLinksAndDropsThoseOfGoneDevices) {
    SetPortLink("COM4", "/dev/serial/by-id/dev-a", "USB\\VID_10C4&PID_EA60");
    SetPortLink("COM5", "/dev/serial/by-id/dev-gone", "USB\\VID_10C4&PID_EA60");
    SetPortLink("COM6", "/dev/pts/6");
    PortAssigner assigner;
    assigner.Sync({Device("/dev/ttyUSB0", "dev-a"), Device("/dev/ttyUSB1", "dev-b")});

    std::vector<std::string> names;
    for (const PortEntry& e : ListPorts()) names.push_back(e.name + "=" + e.target.string());
    EXPECT_EQ(names, (std::vector<std::string>{"COM1=/dev/serial/by-id/dev-b",
                                               "COM4=/dev/serial/by-id/dev-a", "COM6=/dev/pts/6"}));
    EXPECT_TRUE(assigner.Remove("/dev/ttyUSB0"));
    EXPECT_FALSE(ResolvePort("COM4"));
}

TEST_F(PortWatcherTest, OneWatcherAssignsAndAnotherTakesOverWhenItEnds) {
    ChangeLog log;
    auto first =
        std::make_unique<PortWatcher>([&](const PortChange& c) { log.Add(c); }, true, 10ms);
    PortWatcher second([&](const PortChange& c) { log.Add(c); }, true, 10ms);
    ASSERT_TRUE(first->Start());
    ASSERT_TRUE(second.Start());
    EXPECT_TRUE(first->AssignsPorts());
    EXPECT_FALSE(second.AssignsPorts());

    first.reset();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!second.AssignsPorts() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(second.AssignsPorts());
}
