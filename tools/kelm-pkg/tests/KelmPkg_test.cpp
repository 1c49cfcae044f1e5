// kelm-pkg: the builder's packages pass the agent's check and read back as
// the object they were made from; the program writes the same from the command line.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "agent/device/FirmwarePackage.h"
#include "foundation/FileUtils.h"
#include "platform/ChildProcess.h"
#include "tools/kelm-pkg/PackageBuilder.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(PackageBuilder, PackagesPassTheCheckAndReadBack) {
    for (size_t size : {size_t(0), size_t(1), size_t(70000)}) {
        Nvx::Hw::binary_object object;
        object.Type = 0xE4;
        object.strName = std::string(32, 'M');
        object.ulVersion = 0x01020003;
        object.ulAllocSize = 0x10000;
        object.ulFlags = 3;
        object.ulSize = 12345;  // replaced by the data's size
        for (size_t i = 0; i < size; ++i) object.data.push_back(static_cast<uint8_t>(i ^ (i >> 8)));
        const std::vector<uint8_t> package = kelm_pkg::BuildFirmwarePackage(object);
        ASSERT_TRUE(Nvx::Hw::IsFirmwarePackageValid(package)) << size;
        Nvx::Hw::binary_object read;
        Nvx::Hw::ReadPackageObject(package, read);
        EXPECT_EQ(read.ulSize, size);
        EXPECT_EQ(read.data, object.data);
        EXPECT_EQ(read.strName, object.strName);
        EXPECT_EQ(read.Type, 0xE4u);
        EXPECT_EQ(read.ulAllocSize, 0x10000u);
    }
}

class KelmPkgProgram : public ::testing::Test {
protected:
    void SetUp() override {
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
    ASSERT_TRUE(Nvx::Hw::IsFirmwarePackageValid(package));
    Nvx::Hw::binary_object read;
    Nvx::Hw::ReadPackageObject(package, read);
    EXPECT_EQ(read.Type, 7u);
    EXPECT_EQ(read.strName, "LOADER");
    EXPECT_EQ(read.ulVersion, 0x01020003u);
    EXPECT_EQ(read.ulFlags, 3u);
    EXPECT_EQ(read.ulUncompressedSize, 14u);
    EXPECT_EQ(read.ulCRC32, Nvx::Hw::Crc32(read.data.data(), read.data.size()));
    EXPECT_EQ(std::string(read.data.begin(), read.data.end()), "firmware bytes");
}

TEST_F(KelmPkgProgram, RefusesBadArguments) {
    const fs::path data = dir_ / "fw.bin";
    std::ofstream(data, std::ios::binary) << "x";
    const std::string out = (dir_ / "out.pkg").string();
    EXPECT_EQ(Run({"--type", "256", data.string(), out}), 2);
    EXPECT_EQ(Run({"--version", "-1", data.string(), out}), 2);
    EXPECT_EQ(Run({"--colour", "1", data.string(), out}), 2);
    EXPECT_EQ(Run({data.string()}), 2);
    EXPECT_EQ(Run({(dir_ / "missing").string(), out}), 1);
    EXPECT_FALSE(fs::exists(out));
}
