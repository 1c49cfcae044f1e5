// The host's manifest for the browser: written whole under a name of its own
// (two installs at once, or a leftover at a temporary name, never spoil it)
// into an absolute profile folder only.
#include "ax_adapter/host/HostManifest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/testing/TestSandbox.h"

namespace fs = std::filesystem;
using namespace AxPraxo::Host;

namespace {

std::string Read(const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

TEST(HostManifest, WritersAtOnceEachLeaveAWholeManifestAndNothingElse) {
    platform::testing::TestSandbox sandbox("kelm-manifest");
    const fs::path folder = sandbox.Path() / "NativeMessagingHosts";
    fs::path manifest = folder / kHostName;
    manifest += ".json";
    fs::path oldTemporary = manifest;
    oldTemporary += ".tmp";
    fs::create_directories(oldTemporary);  // in the way
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (const char* host : {"/opt/one/praxo-web-host", "/opt/two/praxo-web-host"}) {
        writers.emplace_back([&, host] {
            for (int i = 0; i < 100; ++i) {
                std::string error;
                if (!InstallHostManifest(sandbox.Path(), host, error)) ++failures;
            }
        });
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(failures, 0);
    const std::string text = Read(manifest);
    EXPECT_TRUE(text == HostManifestText("/opt/one/praxo-web-host") ||
                text == HostManifestText("/opt/two/praxo-web-host"))
        << text;
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

TEST(HostManifest, ARelativeProfileIsRefused) {
    std::string error;
    EXPECT_FALSE(InstallHostManifest(".config/chromium", "/opt/praxo-web-host", error));
    EXPECT_NE(error.find("not an absolute path"), std::string::npos) << error;
}
