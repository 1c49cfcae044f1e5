// The praxo-sim program as a child process: it plugs itself into the port
// namespace, answers a link opened by port name, takes fault commands on its
// standard input, and unplugs itself when it stops.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "device_link/CommPort.h"
#include "device_link/FirmwarePackage.h"
#include "device_link/Praxo.h"
#include "device_link/PraxoLibrary.h"
#include "device_link/ReceiveThread.h"
#include "platform/ChildProcess.h"
#include "platform/PortNamespace.h"

namespace {

using namespace std::chrono_literals;
using platform::ChildProcess;

// Runs the praxo-sim executable and checks it from outside: by the lines it prints, the port name
// it registers, the link it answers and its exit status. Tests that use a port wait for the
// child's "ready" line first, since only then can the name be relied on. They then reach the
// device through a C_PRAXO link or the library's entry point table, and steer the child through
// its standard input. A child ends by the "close" command, by Terminate or by refusing its
// arguments.
class PraxoSimProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time apart. Tests within one
        // process reuse the path, which TearDown has emptied in between.
        runtimeDir_ =
            std::filesystem::temp_directory_path() / ("kelm-sim-" + std::to_string(::getpid()));
        std::filesystem::create_directories(runtimeDir_);
        std::filesystem::permissions(runtimeDir_, std::filesystem::perms::owner_all);
        ::setenv("KELM_RUNTIME_DIR", runtimeDir_.c_str(), 1);
        // A failed assertion in SetUp keeps gtest from running the test body, so no test starts a
        // child without a program path.
        const char* binDir = ::getenv("KELM_BIN_DIR");
        ASSERT_NE(binDir, nullptr);
        program_ = std::filesystem::path(binDir) / "praxo-sim";
    }
    void TearDown() override {
        // The error_code overload reports a failed removal here instead of throwing out of
        // TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(runtimeDir_, ignored);
    }

    // Reads the child's output until a line holds `text`; that line, or nothing.
    std::optional<std::string> ReadUntil(ChildProcess& child, const std::string& text) {
        // The five seconds hold for each line, not for the whole search. Lines passed over are
        // gone, so callers must look for texts in the order the child prints them.
        while (auto line = child.ReadLine(5000ms)) {
            if (line->find(text) != std::string::npos) return line;
        }
        return std::nullopt;
    }

    std::filesystem::path runtimeDir_;
    std::filesystem::path program_;
};

TEST_F(PraxoSimProgram, ServesALinkOpenedByPortNameAndTakesFaultCommands) {
    std::error_code error;
    // The name is given in lower case, while the ready line and the namespace are expected to hold
    // COM9.
    auto child = ChildProcess::Start(program_, {"--port", "com9", "--block-size", "1024"}, error);
    ASSERT_TRUE(child) << error.message();
    const auto ready = ReadUntil(*child, "ready COM9 ");
    ASSERT_TRUE(ready);
    // The path is whatever follows the last space: "ready COM9 /dev/pts/3" gives "/dev/pts/3".
    const std::string slave = ready->substr(ready->rfind(' ') + 1);
    EXPECT_EQ(platform::ResolvePort("COM9"), std::filesystem::path(slave));

    CCommPort port(false);
    port.SetPortName("COM9");
    ASSERT_TRUE(port.OpenConfigured());
    CPortWrapper wrapper(&port);
    LinkTiming timing;
    timing.busyDefault = 20ms;
    C_PRAXO link(4096, 4096, timing);
    link.AttachPort(&wrapper);
    CReceiveThread receiveThread;
    // The sink is in place before the thread starts, so received bytes have a destination from the
    // first read on.
    receiveThread.InstallSink(&wrapper);
    receiveThread.Start(port);
    link.Reset(true);

    EXPECT_EQ(link.QueryLink(), 1);
    // The link was built with 4096 for both sizes, so 1024 shows that the child's --block-size
    // reached it.
    EXPECT_EQ(link.MaxBlock(), 1024);

    ASSERT_TRUE(child->WriteLine("busy 1"));
    // Without waiting for this acknowledgement the query could overtake the command and be
    // answered normally.
    ASSERT_TRUE(ReadUntil(*child, "ok: busy 1"));
    EXPECT_EQ(link.QueryLink(), 1);
    // Shows that the query above succeeded in spite of a busy answer, and did not merely miss the
    // fault.
    EXPECT_TRUE(ReadUntil(*child, "answered busy"));

    ASSERT_TRUE(child->WriteLine("close"));
    EXPECT_TRUE(ReadUntil(*child, "line closed"));
    EXPECT_EQ(child->Wait(5000ms), 0);
    EXPECT_FALSE(platform::ResolvePort("COM9"));
    // The thread works on port and wrapper, both locals, so it stops while they still exist.
    receiveThread.Stop();
    link.AttachPort(nullptr);
}

TEST_F(PraxoSimProgram, IsADeviceWithObjectsForTheLibrary) {
    std::error_code error;
    auto child = ChildProcess::Start(program_, {"--port", "COM10", "--line-rate", "0"}, error);
    ASSERT_TRUE(child) << error.message();
    ASSERT_TRUE(ReadUntil(*child, "ready COM10"));

    PraxoLibStartup(nullptr, kPraxoAttach, nullptr);
    const PF_EntryPoint* table = PF_GetEntryPoint();
    ASSERT_TRUE(table->PF_Init(921600, "COM10", nullptr, nullptr, nullptr, nullptr));
    const PF_DeviceInfo* info = table->PF_GetInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_FALSE(info->Name().empty());

    PF_BinObject pattern;
    pattern.SetName("firmware");
    uint16_t number = 0;
    ASSERT_EQ(table->PF_ObjectFindFirst(&number, &pattern), 0);
    const auto* record = static_cast<const PF_BinObject*>(table->PF_ReadObject(number, nullptr, 0));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Name(), "firmware");
    // The library lets go of the port first; the child must go on taking commands without it.
    table->PF_CloseNow();

    ASSERT_TRUE(child->WriteLine("objects"));
    EXPECT_TRUE(ReadUntil(*child, "\"firmware\""));
    child->Terminate();
    EXPECT_EQ(child->Wait(5000ms), 0);
}

TEST_F(PraxoSimProgram, TakesItsIdentityAndObjectsFromOptionsAndPackages) {
    Nvx::Hw::binary_object packaged;
    packaged.Type = 7;
    packaged.strName = "loadable.bin";
    packaged.ulVersion = 0x01020003;
    packaged.data.assign(300, 0x5A);
    const auto package = Nvx::Hw::FirmwarePackage::Write(packaged);
    const std::filesystem::path file = runtimeDir_ / "loadable.pkg";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child reads it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(package.data()),
               static_cast<std::streamsize>(package.size()));

    std::error_code error;
    auto child = ChildProcess::Start(
        program_,
        {"--port", "COM11", "--line-rate", "0", "--name", "NVX", "--series", "5", "--number",
         "1234", "--object", "2:main:0x01000002:100", "--package", file.string()},
        error);
    ASSERT_TRUE(child) << error.message();
    ASSERT_TRUE(ReadUntil(*child, "ready COM11"));

    PraxoLibStartup(nullptr, kPraxoAttach, nullptr);
    const PF_EntryPoint* table = PF_GetEntryPoint();
    ASSERT_TRUE(table->PF_Init(921600, "COM11", nullptr, nullptr, nullptr, nullptr));
    const PF_DeviceInfo* info = table->PF_GetInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Name(), "NVX");
    // The series fills the top byte and the number the bits below: 5 * 16777216 + 1234 = 83887314.
    EXPECT_EQ(info->ulSerialNum, (5u << 24) | 1234u);

    // Type 255 with an empty name finds every object; the list ends with bit 15 set.
    PF_BinObject all;
    all.Type = 0xFF;
    std::set<std::string> names;
    uint16_t number = 0;
    for (int r = table->PF_ObjectFindFirst(&number, &all); r == 0 && !(number & 0x8000);
         r = table->PF_ObjectFindNext(&number)) {
        const auto* record =
            static_cast<const PF_BinObject*>(table->PF_ReadObject(number, nullptr, 0));
        ASSERT_NE(record, nullptr);
        names.insert(record->Name());
    }
    // The comparison is exact, so the "firmware" object that the child of the previous test had
    // must be absent once objects are given.
    EXPECT_EQ(names, (std::set<std::string>{"main", "loadable.bin"}));
    table->PF_CloseNow();
    child->Terminate();
    EXPECT_EQ(child->Wait(5000ms), 0);
}

TEST_F(PraxoSimProgram, StopsOnSigtermAndUnplugsItself) {
    std::error_code error;
    auto child = ChildProcess::Start(program_, {"--port", "COM12"}, error);
    ASSERT_TRUE(child);
    ASSERT_TRUE(ReadUntil(*child, "ready COM12"));
    // Proves that the name existed, so that the failed lookup after the exit means it was removed.
    EXPECT_TRUE(platform::ResolvePort("COM12"));
    child->Terminate();
    EXPECT_EQ(child->Wait(5000ms), 0);
    EXPECT_FALSE(platform::ResolvePort("COM12"));
}

TEST_F(PraxoSimProgram, RefusesBadArguments) {
    std::error_code error;
    // Each list holds one bad argument. A series of 256, for example, is one more than the top
    // byte of the serial number can hold.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--port", "../../etc/x"}, std::vector<std::string>{"--bogus"},
          std::vector<std::string>{"--line-rate", "-1"},
          std::vector<std::string>{"--series", "256"},
          std::vector<std::string>{"--name", std::string(33, 'N')},
          std::vector<std::string>{"--object", "2"},
          std::vector<std::string>{"--object", "300:big"},
          std::vector<std::string>{"--package", "/nonexistent.pkg"}}) {
        // Starting succeeds even here; the refusal shows only in the exit status 2.
        auto child = ChildProcess::Start(program_, args, error);
        ASSERT_TRUE(child);
        EXPECT_EQ(child->Wait(5000ms), 2) << args[0];
    }
}

}  // namespace
