// SetupAXPRAXO end to end: the real program with the package built into it
// runs our msiexec, which installs into a temporary install root and
// registers the control; the control is then created by its ProgID from the
// settings store and answers the serial number of a simulated device.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "ax_adapter/AxPraxoInterfaces.h"
#include "ax_adapter/tests/DirectLinkTestSupport.h"
#include "foundation/TextUtils.h"
#include "platform/ChildProcess.h"
#include "platform/Registry.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Loader.h"
#include "platform/testing/TestSandbox.h"

namespace fs = std::filesystem;

namespace {

class SetupEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TMPDIR", (sandbox_.Path() / "tmp").c_str(), 1);
        ::setenv("KELM_INSTALL_ROOT", (sandbox_.Path() / "programs").c_str(), 1);
        ::setenv("KELM_AX_PRAXO_TIMING", FastTimingText().c_str(), 1);
        fs::create_directories(sandbox_.Path() / "tmp");
    }

    static int RunProgram(const fs::path& program, const std::vector<std::string>& args) {
        std::error_code error;
        auto child = platform::ChildProcess::Start(program, args, error);
        if (!child) return -100;
        child->CloseStdin();
        while (child->ReadLine(std::chrono::seconds(60))) {
        }
        return child->Wait(std::chrono::seconds(60)).value_or(-101);
    }

    static std::string SerialFromTheRegisteredControl() {
        com::ComPtr<AxPraxo::IPraxoAdapter> control;
        std::string error;
        if (com::FAILED(com::CreateInstance(AxPraxo::kProgId, AxPraxo::IID_IPraxoAdapter,
                                            control.PutVoid(), error))) {
            return "no control: " + error;
        }
        com::BSTR serial = nullptr;
        control->GetSerialNumber(&serial);
        const std::string text = ZR480::Utilities::ToNarrow(
            std::wstring(com::BstrView(serial)), ZR480::Utilities::kCodePageThreadActive);
        com::SysFreeString(serial);
        return text;
    }

    platform::testing::TestSandbox sandbox_{"kelm-setup-e2e",
                                            platform::testing::TestSandbox::UserFolders::Inside};
};

}  // namespace

TEST_F(SetupEndToEnd, InstallsRegistersAndTheControlAnswersFromTheInstallRoot) {
    ASSERT_EQ(RunProgram(SETUP_AXPRAXO, {}), 0);
    const fs::path installed = sandbox_.Path() / "programs" / "AX_praxo";
    EXPECT_TRUE(fs::exists(installed / "extension" / "manifest.json"));
    EXPECT_EQ(platform::Registry::ReadString(
                  platform::Hive::ClassesRoot,
                  "CLSID\\{08e41c89-8bc6-4bd1-87ad-87e448070469}\\InprocServer32", ""),
              (installed / "libAx_praxo.so").string());
    // The host wrote its manifest for the user's browser, naming the installed host.
    std::ifstream manifest(sandbox_.Path() / "config" / "chromium" / "NativeMessagingHosts" /
                           "com.kelm.praxo_web_host.json");
    const std::string text((std::istreambuf_iterator<char>(manifest)), {});
    EXPECT_NE(text.find((installed / "praxo-web-host").string()), std::string::npos) << text;
    // The log of the run, named after its minute, in the run's private log folder.
    bool logged = false;
    for (const auto& folder : fs::directory_iterator(sandbox_.Path() / "tmp")) {
        if (!folder.path().filename().string().starts_with("@@@_AX_PRAXO_Temp_@@@")) continue;
        for (const auto& entry : fs::directory_iterator(folder)) {
            std::ifstream log(entry.path());
            const std::string lines((std::istreambuf_iterator<char>(log)), {});
            logged = lines.find("Installation success or error status: 0.") != std::string::npos;
        }
    }
    EXPECT_TRUE(logged);

    PluggedDevice device("COM2", DeviceNamed("INSTALLED", 2, 22));
    EXPECT_EQ(SerialFromTheRegisteredControl(), "INSTALLED-002-00000022");
}

TEST_F(SetupEndToEnd, TheCallersCommandLineChoosesFolderAndLogAndAFailureComesBack) {
    const fs::path folder = sandbox_.Path() / "my programs" / "adapter";
    const fs::path log = sandbox_.Path() / "my log.txt";
    ASSERT_EQ(RunProgram(SETUP_AXPRAXO,
                         {"/i", "%s", "INSTALLDIR=" + folder.string(), "/l*v", log.string()}),
              0);
    EXPECT_TRUE(fs::exists(folder / "libAx_praxo.so"));
    EXPECT_TRUE(fs::exists(log));
    // The log option in upper case is the caller's too.
    const fs::path upper = sandbox_.Path() / "upper.log";
    ASSERT_EQ(RunProgram(SETUP_AXPRAXO, {"/i", "%s", "/L*V", upper.string()}), 0);
    EXPECT_TRUE(fs::exists(upper));

    // An option our msiexec does not know: its status comes back through the bootstrapper.
    EXPECT_EQ(RunProgram(SETUP_AXPRAXO, {"/x", "%s"}), 1);
    // Nothing of the temporary packages is left.
    for (const auto& entry : fs::directory_iterator(sandbox_.Path() / "tmp"))
        EXPECT_EQ(entry.path().filename().string().rfind("~inst_ax_praxo_", 0), std::string::npos);
}

TEST_F(SetupEndToEnd, ASecondAccountInstallsAfterAnotherMadeItsLogFolder) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as a second account";
    // A shared temporary folder in which another account went first.
    const fs::path shared = sandbox_.Path() / "shared";
    fs::create_directories(shared / "@@@_AX_PRAXO_Temp_@@@");
    fs::permissions(sandbox_.Path(), fs::perms(0755));
    fs::permissions(shared, fs::perms(01777));
    fs::permissions(shared / "@@@_AX_PRAXO_Temp_@@@", fs::perms(0700));
    const fs::path home = sandbox_.Path() / "nobody";
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);

    const std::string at = home.string();
    EXPECT_EQ(
        RunProgram(
            "/usr/bin/setpriv",
            {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env",
             "TMPDIR=" + shared.string(), "HOME=" + at, "KELM_INSTALL_ROOT=" + at + "/programs",
             "KELM_RUNTIME_DIR=" + at + "/rt", "KELM_REGISTRY_DIR=" + at + "/registry",
             "XDG_CONFIG_HOME=" + at + "/config", "XDG_DATA_HOME=" + at + "/share", SETUP_AXPRAXO}),
        0);
    EXPECT_TRUE(fs::exists(home / "programs" / "AX_praxo" / "libAx_praxo.so"));
    // Its log folder is its own and closed to others.
    int folders = 0;
    for (const auto& entry : fs::directory_iterator(shared)) {
        struct stat info {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
        if (info.st_uid != 65534) continue;
        ++folders;
        EXPECT_TRUE(entry.path().filename().string().starts_with("@@@_AX_PRAXO_Temp_@@@"));
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
    EXPECT_EQ(folders, 1);
}
