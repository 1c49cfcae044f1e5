// The bootstrapper's core with a stub installer that records what it was
// given: the installer's command line, the package handed over and removed
// (also the one a killed run left), the empty package, each run's own
// private log folder and the installer's exit code.
#include "bootstrapper/Bootstrapper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "bootstrapper/tests/SmallDisk.h"
#include "platform/ChildProcess.h"
#include "platform/testing/TestSandbox.h"

namespace fs = std::filesystem;
using namespace Setup;

namespace {

using Args = std::vector<std::string>;

class BootstrapperTest : public ::testing::Test {
protected:
    SetupEnvironment Environment() const {
        SetupEnvironment environment;
        environment.tempFolder = sandbox_.Path();
        environment.installerProgram = "/opt/kelm/msiexec";
        environment.now = [] {
            std::tm local{};
            local.tm_year = 2026 - 1900;
            local.tm_mon = 0;
            local.tm_mday = 5;
            local.tm_hour = 7;
            local.tm_min = 3;
            local.tm_isdst = -1;
            return std::mktime(&local);
        };
        return environment;
    }

    // Runs the core with a stub installer that answers `code` and records its
    // arguments and the package's bytes as it found them.
    int Run(const std::vector<uint8_t>& package, const Args& args, std::optional<int> code = 0) {
        return RunSetup(
            package, args, Environment(),
            [&](const fs::path& program, const Args& given) -> std::optional<int> {
                program_ = program;
                given_ = given;
                package_ = TemporaryPackage();
                std::ifstream in(package_, std::ios::binary);
                seen_.assign(std::istreambuf_iterator<char>(in), {});
                return code;
            },
            errors_);
    }
    // The package file the installer is given, found in the temporary folder.
    std::string TemporaryPackage() const {
        for (const auto& entry : fs::directory_iterator(sandbox_.Path())) {
            if (entry.path().filename().string().rfind(kTempPrefix, 0) == 0) return entry.path();
        }
        return {};
    }
    size_t FilesLeft() const {
        size_t n = 0;
        for (const auto& entry : fs::directory_iterator(sandbox_.Path()))
            n += entry.path().filename().string().rfind(kTempPrefix, 0) == 0;
        return n;
    }

    platform::testing::TestSandbox sandbox_{"kelm-setup"};
    std::ostringstream errors_;
    fs::path program_;
    Args given_;
    std::string package_;
    std::string seen_;
};

}  // namespace

TEST_F(BootstrapperTest, TheInstallersCommandLineIsBuiltFromTheCallersArguments) {
    const struct {
        Args caller;
        Args expected;  // "PKG" stands for the temporary package's path, "LOG" for the run's log
    } cases[] = {
        {{}, {"/i", "PKG", "/lvx*", "LOG"}},
        {{"/i", "%s", "/qn"}, {"/i", "PKG", "/qn", "/lvx*", "LOG"}},
        {{"/a", "%s%s", "%d", "%n"}, {"/a", "PKGPKG", "%d", "%n", "/lvx*", "LOG"}},
        {{"/i", "%s", "/lv", "my log.txt"}, {"/i", "PKG", "/lv", "my log.txt"}},
        // The caller's log option is theirs wherever it stands and however it is written.
        {{"/lv", "x.log", "/i", "%s"}, {"/lv", "x.log", "/i", "PKG"}},
        {{"/i", "%s", "/L*V", "x.log"}, {"/i", "PKG", "/L*V", "x.log"}},
        {{"-l", "x.log", "/i", "%s"}, {"-l", "x.log", "/i", "PKG"}},
        // A package path that starts like the option is no log option.
        {{"/i", "/lib/a.msi"}, {"/i", "/lib/a.msi", "/lvx*", "LOG"}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(Run({1, 2, 3}, c.caller), 0);
        const std::string package = package_;
        ASSERT_FALSE(package.empty());
        const fs::path log = given_.size() >= 2 ? fs::path(given_.back()) : fs::path();
        Args expected = c.expected;
        for (std::string& arg : expected) {
            for (size_t at; (at = arg.find("PKG")) != std::string::npos;)
                arg.replace(at, 3, package);
            if (arg == "LOG") {
                arg = log.string();
                EXPECT_EQ(log.filename(), "install_2026.01.05_07-03.log");
                EXPECT_EQ(log.parent_path().parent_path(), sandbox_.Path());
                EXPECT_TRUE(log.parent_path().filename().string().starts_with(kLogFolderName));
            }
        }
        EXPECT_EQ(given_, expected);
        EXPECT_EQ(program_, "/opt/kelm/msiexec");
    }
}

TEST_F(BootstrapperTest, ThePackageIsHandedOverWholeAndRemovedOnEveryPath) {
    const std::vector<uint8_t> package{'M', 'S', 'I', 0, 0xFF};
    EXPECT_EQ(Run(package, {}), 0);
    EXPECT_EQ(seen_, std::string("MSI\0\xFF", 5));
    EXPECT_EQ(FilesLeft(), 0u);

    // An installer that fails: its code comes back, with a word on stderr.
    EXPECT_EQ(Run(package, {}, 3), 3);
    EXPECT_NE(errors_.str().find("ended with code 3"), std::string::npos);
    EXPECT_EQ(FilesLeft(), 0u);

    // An installer that cannot be started.
    errors_.str("");
    EXPECT_EQ(Run(package, {}, std::nullopt), -1);
    EXPECT_NE(errors_.str().find("Failed to run installer: AXPRAXO Installer"), std::string::npos);
    EXPECT_EQ(FilesLeft(), 0u);
}

TEST_F(BootstrapperTest, AnEmptyPackageFailsBeforeAnythingIsWritten) {
    EXPECT_EQ(Run({}, {}), -1);
    EXPECT_TRUE(given_.empty());
    EXPECT_TRUE(fs::is_empty(sandbox_.Path()));
    EXPECT_NE(errors_.str().find("Failed to run installer"), std::string::npos);
}

TEST_F(BootstrapperTest, EachRunLogsIntoAPrivateFolderOfItsOwnThatNoOneCanBlock) {
    // Another account's folder, or a link, at the fixed name changes nothing.
    fs::create_directory(sandbox_.Path() / "elsewhere");
    fs::create_directory_symlink(sandbox_.Path() / "elsewhere",
                                 sandbox_.Path() / "@@@_AX_PRAXO_Temp_@@@");
    ASSERT_EQ(Run({1}, {}), 0);
    const fs::path first = fs::path(given_.back()).parent_path();
    ASSERT_EQ(Run({1}, {}), 0);
    const fs::path second = fs::path(given_.back()).parent_path();
    EXPECT_NE(first, second);  // two runs in one minute never share a log
    for (const fs::path& folder : {first, second}) {
        struct stat info {};
        ASSERT_EQ(::lstat(folder.c_str(), &info), 0) << folder;
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
    EXPECT_TRUE(fs::is_empty(sandbox_.Path() / "elsewhere"));

    // A caller who names the log gets no log folder of ours.
    const auto entries = [&] {
        return std::distance(fs::directory_iterator(sandbox_.Path()), fs::directory_iterator());
    };
    const auto before = entries();
    ASSERT_EQ(Run({1}, {"/i", "%s", "/l*v", "mine.log"}), 0);
    EXPECT_EQ(entries(), before);
}

TEST_F(BootstrapperTest, APackageLeftByAKilledRunGoesAndOneOfARunningRunStays) {
    std::error_code error;
    auto ended = platform::ChildProcess::Start("/bin/true", {}, error);
    ASSERT_TRUE(ended);
    ASSERT_EQ(ended->Wait(std::chrono::seconds(10)), 0);
    const fs::path killed =
        sandbox_.Path() / (std::string(kTempPrefix) + std::to_string(ended->Pid()) + "-a1b2c3");
    const fs::path running =
        sandbox_.Path() / (std::string(kTempPrefix) + std::to_string(::getpid()) + "-d4e5f6");
    std::ofstream(killed) << "left";
    std::ofstream(running) << "in use";
    ASSERT_EQ(Run({1}, {}), 0);
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_TRUE(fs::exists(running));
}

TEST_F(BootstrapperTest, AFullTemporaryFolderIsNamedAndLeavesNothing) {
    const fs::path full = sandbox_.Path() / "full";
    SmallDisk disk(full, "64k");
    if (!disk.Mounted()) GTEST_SKIP() << "this account cannot mount a small file system";
    SetupEnvironment environment = Environment();
    environment.tempFolder = full;
    const int code = RunSetup(
        std::vector<uint8_t>(1 << 20, 7), {}, environment,
        [](const fs::path&, const Args&) -> std::optional<int> { return 0; }, errors_);
    EXPECT_EQ(code, -1);
    EXPECT_NE(errors_.str().find("No space left on device"), std::string::npos) << errors_.str();
    EXPECT_TRUE(fs::is_empty(full));
}
