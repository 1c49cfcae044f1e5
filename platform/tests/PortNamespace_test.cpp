// The port namespace in a fresh runtime folder per test.
#include "platform/PortNamespace.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/testing/TestSandbox.h"

namespace fs = std::filesystem;
using namespace platform;

class PortNamespaceTest : public ::testing::Test {
protected:
    // Only names the runtime folder and does not create it, so a test can also see the namespace
    // before its folder exists.
    void SetUp() override { ::setenv("KELM_RUNTIME_DIR", (base_ / "rt").c_str(), 1); }

    static std::string ReadText(const fs::path& file) {
        std::ifstream in(file);
        // Takes the file byte for byte, so a final newline counts in comparisons.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    platform::testing::TestSandbox sandbox_{"kelm-ports"};
    // Must stay declared after sandbox_: members are initialised in that order, and this one reads
    // the sandbox's path.
    const fs::path base_ = sandbox_.Path();
};

TEST(PortName, NormalisesComNamesAndRejectsEverythingElse) {
    struct Case {
        const char* name;
        const char* canonical;  // null: not a valid port name
        // What IsPortName answers. It is true for malformed COM names too: COM0 is meant as a port
        // but has no canonical form, while port7 is not meant as one at all.
        bool meantAsPort;
    };
    // Valid numbers run from 1 to 9999 without leading zeros, in any letter case and with or
    // without the device prefix.
    const Case cases[] = {
        {"COM5", "COM5", true},
        {"com5", "COM5", true},
        {"Com12", "COM12", true},
        {"\\\\.\\COM12", "COM12", true},
        {"\\\\.\\com3", "COM3", true},
        {"COM9999", "COM9999", true},
        {"COM", nullptr, true},
        {"COM0", nullptr, true},
        {"COM05", nullptr, true},
        {"COM10000", nullptr, true},
        {"COM1/../../etc/passwd", nullptr, true},
        {"COM1 ", nullptr, true},
        {"COMX", nullptr, true},
        {"port7", nullptr, false},
        {"/dev/ttyUSB0", nullptr, false},
        {"\\\\.\\port7", nullptr, false},
        {"", nullptr, false},
    };
    for (const Case& c : cases) {
        auto canonical = NormalizePortName(c.name);
        if (c.canonical) {
            ASSERT_TRUE(canonical) << c.name;
            EXPECT_EQ(*canonical, c.canonical) << c.name;
        } else {
            EXPECT_FALSE(canonical) << c.name;
        }
        EXPECT_EQ(IsPortName(c.name), c.meantAsPort) << c.name;
    }
}

TEST_F(PortNamespaceTest, LinkIsCreatedRepointedAndRemoved) {
    EXPECT_FALSE(ResolvePort("COM3"));
    EXPECT_TRUE(ListPorts().empty()) << "a missing folder is an empty namespace";

    // Set in lower case and looked up in other spellings below: each has to lead to the one link
    // COM3.
    SetPortLink("com3", "/dev/pts/7");
    EXPECT_EQ(PortLinkPath("COM3"), PortsDir() / "COM3");
    EXPECT_EQ(ResolvePort("\\\\.\\COM3"), fs::path("/dev/pts/7"));
    struct stat info {};
    ASSERT_EQ(::stat(PortsDir().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    SetPortLink("COM3", "/dev/pts/9");
    EXPECT_EQ(ResolvePort("COM3"), fs::path("/dev/pts/9"));

    EXPECT_TRUE(RemovePortLink("COM3"));
    EXPECT_FALSE(ResolvePort("COM3"));
    EXPECT_FALSE(RemovePortLink("COM3"));
    // A bad name is answered with false here, where SetPortLink throws.
    EXPECT_FALSE(RemovePortLink("../rt"));
}

TEST_F(PortNamespaceTest, EachLinkAtAPortNameHasAStampOfItsOwn) {
    EXPECT_FALSE(PortLinkStamp("COM3"));
    SetPortLink("COM3", "/dev/pts/7");
    const auto first = PortLinkStamp("COM3");
    ASSERT_TRUE(first);
    EXPECT_EQ(PortLinkStamp("\\\\.\\com3"), first);
    // The same device plugged in again, later, is a new link (even should
    // the file system give it the inode of the old one).
    RemovePortLink("COM3");
    EXPECT_FALSE(PortLinkStamp("COM3"));
    // Puts the two links apart in time, so that their stamps can differ even if the inode is used
    // again and the file system's clock ticks coarsely.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetPortLink("COM3", "/dev/pts/7");
    const auto second = PortLinkStamp("COM3");
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    // The name of the file that holds a port's hardware id is not itself a port name.
    EXPECT_FALSE(PortLinkStamp("COM3.hwid"));
}

TEST_F(PortNamespaceTest, HardwareIdTravelsWithTheLink) {
    SetPortLink("COM4", "/dev/ttyUSB0", "USB\\VID_10C4&PID_EA60");
    // The id is stored with a newline at its end, which ListPorts leaves out of hardwareId.
    EXPECT_EQ(ReadText(PortsDir() / "COM4.hwid"), "USB\\VID_10C4&PID_EA60\n");
    auto ports = ListPorts();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].hardwareId, "USB\\VID_10C4&PID_EA60");

    // Another device behind the same name must not inherit the old id.
    SetPortLink("COM4", "/dev/pts/3");
    EXPECT_FALSE(fs::exists(PortsDir() / "COM4.hwid"));
    EXPECT_EQ(ListPorts()[0].hardwareId, "");

    SetPortLink("COM4", "/dev/ttyUSB1", "USB\\VID_0403&PID_6001");
    EXPECT_TRUE(RemovePortLink("COM4"));
    EXPECT_FALSE(fs::exists(PortsDir() / "COM4.hwid"));
}

TEST_F(PortNamespaceTest, ListsPortsInNumberOrderAndSkipsOtherFiles) {
    // Made out of order on purpose; sorting the names as text would put COM10 before COM2.
    SetPortLink("COM10", "/dev/ttyUSB2");
    SetPortLink("COM2", "/dev/ttyUSB0", "USB\\VID_1A86&PID_7523");
    SetPortLink("COM9", "/dev/ttyUSB1");
    // Left behind by an interrupted writer, or foreign: not ports.
    fs::create_symlink("/dev/null", PortsDir() / ".COM5.1.0.tmp");
    // SetPortLink would turn this spelling into COM7, but a link found in the folder counts only
    // under its canonical name.
    fs::create_symlink("/dev/null", PortsDir() / "com7");
    std::ofstream(PortsDir() / "COM6") << "not a link";

    auto ports = ListPorts();
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0].name, "COM2");
    EXPECT_EQ(ports[0].target, fs::path("/dev/ttyUSB0"));
    EXPECT_EQ(ports[0].hardwareId, "USB\\VID_1A86&PID_7523");
    EXPECT_EQ(ports[1].name, "COM9");
    EXPECT_EQ(ports[2].name, "COM10");
    EXPECT_EQ(ports[2].hardwareId, "");
}

TEST_F(PortNamespaceTest, RefusesBadNamesAndHardwareIds) {
    EXPECT_THROW(SetPortLink("COM1/../../escape", "/dev/null"), std::invalid_argument);
    EXPECT_THROW(SetPortLink("ttyS0", "/dev/null"), std::invalid_argument);
    // The id is kept as a line of text, so one with a line break in it is refused.
    EXPECT_THROW(SetPortLink("COM1", "/dev/null", "USB\\X\nCOM2"), std::invalid_argument);
    EXPECT_FALSE(PortLinkPath("port7"));
    EXPECT_FALSE(fs::exists(base_ / "escape"));
    // The last of the refused calls had a valid port name and target, so this also shows that a
    // bad id leaves no link behind.
    EXPECT_TRUE(ListPorts().empty());
}

TEST_F(PortNamespaceTest, RepointingNeverLeavesTheNameMissing) {
    SetPortLink("COM8", "/dev/pts/1");
    std::atomic<bool> done{false};
    std::atomic<int> missing{0};
    // Looks the name up without pause while the links change. Removing the old link before making
    // the new one would open a gap that this thread could hit.
    std::thread reader([&] {
        while (!done) {
            if (!ResolvePort("COM8")) ++missing;
        }
    });
    // Starts with pts/2 at i = 0, as the link already points at pts/1, so every call really
    // changes the target.
    for (int i = 0; i < 2000; ++i) SetPortLink("COM8", i % 2 ? "/dev/pts/1" : "/dev/pts/2");
    done = true;
    reader.join();
    EXPECT_EQ(missing, 0);
    // No temp links are left behind.
    int files = 0;
    // Counts the folder's entries directly, because ListPorts skips temp links and would hide one
    // left over. The single entry expected is COM8 itself; it was set without a hardware id, so it
    // has no .hwid file.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(PortsDir())) ++files;
    EXPECT_EQ(files, 1);
}
