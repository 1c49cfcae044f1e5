// kelm-pkg: the program writes, from the command line, the packages that the
// agent's check passes and reads back as the object they were made from.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "device_link/FirmwarePackage.h"
#include "foundation/FileUtils.h"
#include "platform/ChildProcess.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gives each test a new directory and runs the real program, found through KELM_BIN_DIR, so that
// exit statuses and written files are what a user would get.
class KelmPkgProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the final name over the
        // X's.
        char tmpl[] = "/tmp/kelm-pkg-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        const char* binDir = ::getenv("KELM_BIN_DIR");
        ASSERT_NE(binDir, nullptr);
        program_ = fs::path(binDir) / "kelm-pkg";
    }
    void TearDown() override { fs::remove_all(dir_); }

    int Run(const std::vector<std::string>& args) {
        std::error_code error;
        auto child = platform::ChildProcess::Start(program_, args, error);
        EXPECT_TRUE(child) << error.message();
        if (!child) return -1;
        // Reads the output to its end before waiting, so the child cannot block on a full pipe. A
        // result of -1 means that it did not start or gave no status in time.
        while (child->ReadLine(5000ms)) {
        }
        return child->Wait(5000ms).value_or(-1);
    }

    fs::path dir_;
    fs::path program_;
};

TEST_F(KelmPkgProgram, WritesAPackageOfTheDataFile) {
    const fs::path data = dir_ / "fw.bin";
    std::ofstream(data, std::ios::binary) << "firmware bytes";
    const fs::path out = dir_ / "fw.pkg";
    ASSERT_EQ(Run({"--type", "7", "--name", "LOADER", "--version", "0x01020003", "--flags", "3",
                   data.string(), out.string()}),
              0);
    std::vector<unsigned char> package;
    ASSERT_TRUE(ZR480::Utilities::ReadFileBytes(out, package));
    // Must hold before the package is read back, hence ASSERT.
    ASSERT_TRUE(Nvx::Hw::IsFirmwarePackageValid(package));
    Nvx::Hw::binary_object read;
    Nvx::Hw::ReadPackageObject(package, read);
    EXPECT_EQ(read.Type, 7u);
    EXPECT_EQ(read.strName, "LOADER");
    EXPECT_EQ(read.ulVersion, 0x01020003u);
    EXPECT_EQ(read.ulFlags, 3u);
    // Neither --uncompressed nor --crc was given, so this and the next check show the defaults:
    // "firmware bytes" is 14 bytes long.
    EXPECT_EQ(read.ulUncompressedSize, 14u);
    EXPECT_EQ(read.ulCRC32, Nvx::Hw::Crc32(read.data.data(), read.data.size()));
    EXPECT_EQ(std::string(read.data.begin(), read.data.end()), "firmware bytes");
}

// Mistakes in the arguments must give 2, and a data file that does not exist must give 1.
TEST_F(KelmPkgProgram, RefusesBadArguments) {
    const fs::path data = dir_ / "fw.bin";
    std::ofstream(data, std::ios::binary) << "x";
    const std::string out = (dir_ / "out.pkg").string();
    EXPECT_EQ(Run({"--type", "256", data.string(), out}), 2);
    EXPECT_EQ(Run({"--version", "-1", data.string(), out}), 2);
    EXPECT_EQ(Run({"--colour", "1", data.string(), out}), 2);
    EXPECT_EQ(Run({data.string()}), 2);
    EXPECT_EQ(Run({(dir_ / "missing").string(), out}), 1);
    // Checked once for all the runs above: each must have stopped before the package file was
    // opened.
    EXPECT_FALSE(fs::exists(out));
}
