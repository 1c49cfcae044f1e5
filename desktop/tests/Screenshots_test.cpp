// The screenshot script end to end: a virtual X server with a tray host, the
// utility's window driven through its main states, one PNG picture each.
// Skipped where Xvfb or trayer is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QImage>
#include <cstdlib>
#include <sstream>

#include "desktop/tests/QtTestSupport.h"
#include "platform/ChildProcess.h"
#include "platform/testing/TestSandbox.h"

namespace {

namespace fs = std::filesystem;

bool OnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (::access((fs::path(folder) / program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

TEST(Screenshots, EveryStateGivesAPicture) {
    if (!OnPath("Xvfb") || !OnPath("trayer")) GTEST_SKIP() << "Xvfb or trayer is not installed";
    NvxUpdate::test_support::TestApplication();
    platform::testing::TestSandbox sandbox("screenshots");
    const fs::path out = sandbox.Path() / "pictures";
    std::error_code error;
    auto script = platform::ChildProcess::Start(
        "/bin/bash", {NVX_SCREENSHOT_SCRIPT, NVX_SCREENSHOT_DRIVER, out.string()}, error);
    ASSERT_TRUE(script) << error.message();
    std::vector<std::string> lines;
    while (auto line = script->ReadLine(platform::Milliseconds(120000))) lines.push_back(*line);
    EXPECT_EQ(script->Wait(platform::Milliseconds(120000)), 0);
    for (const char* name : {"1-device-arrived.png", "2-update-progress.png", "3-error.png",
                             "4-error-dialog.png", "5-options.png"}) {
        const QImage picture(QString::fromStdString((out / name).string()), "PNG");
        EXPECT_FALSE(picture.isNull()) << name;
        EXPECT_EQ(picture.width(), 1024) << name;
        EXPECT_EQ(picture.height(), 600) << name;
    }
}

}  // namespace
