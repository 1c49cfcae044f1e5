// The bootstrapper's core with a stub installer that records what it was
// given: the installer's command line, the package handed over and removed,
// the empty package, the private log folder and the installer's exit code.
#include "bootstrapper/Bootstrapper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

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
    const std::string log =
        (sandbox_.Path() / "@@@_AX_PRAXO_Temp_@@@" / "install_2026.01.05_07-03.log").string();
    const struct {
        Args caller;
        Args expected;  // "PKG" stands for the temporary package's path
    } cases[] = {
        {{}, {"/i", "PKG", "/lvx*", log}},
        {{"/i", "%s", "/qn"}, {"/i", "PKG", "/qn", "/lvx*", log}},
        {{"/a", "%s%s", "%d", "%n"}, {"/a", "PKGPKG", "%d", "%n", "/lvx*", log}},
        {{"/i", "%s", "/lv", "my log.txt"}, {"/i", "PKG", "/lv", "my log.txt"}},
        // The log option counts only behind a blank, and only in lower case.
        {{"/lv", "x.log", "/i", "%s"}, {"/lv", "x.log", "/i", "PKG", "/lvx*", log}},
        {{"/i", "%s", "/L*V", "x.log"}, {"/i", "PKG", "/L*V", "x.log", "/lvx*", log}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(Run({1, 2, 3}, c.caller), 0);
        const std::string package = package_;
        ASSERT_FALSE(package.empty());
        Args expected = c.expected;
        for (std::string& arg : expected) {
            for (size_t at; (at = arg.find("PKG")) != std::string::npos;)
                arg.replace(at, 3, package);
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

TEST_F(BootstrapperTest, TheLogFolderIsPrivateAndAPlantedLinkIsRefused) {
    ASSERT_EQ(Run({1}, {}), 0);
    struct stat info {};
    ASSERT_EQ(::lstat((sandbox_.Path() / "@@@_AX_PRAXO_Temp_@@@").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    fs::remove_all(sandbox_.Path() / "@@@_AX_PRAXO_Temp_@@@");
    fs::create_directory(sandbox_.Path() / "elsewhere");
    fs::create_directory_symlink(sandbox_.Path() / "elsewhere",
                                 sandbox_.Path() / "@@@_AX_PRAXO_Temp_@@@");
    given_.clear();
    EXPECT_EQ(Run({1}, {}), -1);
    EXPECT_TRUE(given_.empty());
    EXPECT_EQ(FilesLeft(), 0u);
}
