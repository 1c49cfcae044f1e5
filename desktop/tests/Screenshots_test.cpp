// The screenshot script end to end: a virtual X server with a tray host, the
// utility's windows driven through their states, one PNG picture each, each
// looked over as a person would. Skipped where Xvfb or trayer is not installed.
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

// Each language, the other makes' functions off and on: each state gives a
// picture, and in none of them do two controls share a place, a text or a
// title not fit, the title bar read other than the window's title, or the
// main window change its size. One language a test keeps each within its
// time on a slow machine.
class Screenshots : public ::testing::TestWithParam<std::string> {};

TEST_P(Screenshots, EveryStateGivesAPictureAndLooksRight) {
    if (!OnPath("Xvfb") || !OnPath("trayer")) GTEST_SKIP() << "Xvfb or trayer is not installed";
    NvxUpdate::test_support::TestApplication();
    const std::string language = GetParam();
    platform::testing::TestSandbox sandbox("screenshots-" + language);
    const fs::path out = sandbox.Path() / "pictures";
    std::error_code error;
    auto script = platform::ChildProcess::Start(
        "/bin/bash", {NVX_SCREENSHOT_SCRIPT, NVX_SCREENSHOT_DRIVER, out.string(), language}, error);
    ASSERT_TRUE(script) << error.message();
    std::vector<std::string> faults;
    while (auto line = script->ReadLine(platform::Milliseconds(120000))) {
        if (line->rfind("fault ", 0) == 0) faults.push_back(*line);
    }
    EXPECT_EQ(script->Wait(platform::Milliseconds(120000)), 0);
    EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);

    const std::vector<std::string> mainStates = {
        "1-started", "2-device-arrived", "3-update-progress", "4-error",
        "5-options", "6-device-removed", "7-check-failed"};
    const std::vector<std::string> dialogStates = {"error-dialog",
                                                   "offline",
                                                   "offline-progress",
                                                   "offline-failed",
                                                   "scan",
                                                   "scan-collecting",
                                                   "scan-sent",
                                                   "other-devices",
                                                   "other-devices-scanning",
                                                   "other-devices-added",
                                                   "other-devices-failed",
                                                   "usb-disk",
                                                   "usb-disk-refused",
                                                   "usb-disk-typed",
                                                   "usb-disk-waiting",
                                                   "usb-disk-ready",
                                                   "usb-disk-removed",
                                                   "usb-disk-many-problems",
                                                   "usb-disk-done",
                                                   "server-params"};
    const std::string prefix = QString::fromStdString(language).toLower().toStdString();
    std::vector<std::string> names;
    for (const std::string& state : mainStates) {
        names.push_back(prefix + "-" + state);
        names.push_back(prefix + "-others-" + state);
    }
    for (const std::string& state : dialogStates) names.push_back(prefix + "-others-" + state);
    for (const char* state : {"8-agent-silent", "9-agent-not-answering"})
        names.push_back(prefix + "-" + state);
    for (const std::string& name : names) {
        const QImage picture(QString::fromStdString((out / (name + ".png")).string()), "PNG");
        EXPECT_FALSE(picture.isNull()) << name;
        EXPECT_EQ(picture.width(), 1024) << name;
        EXPECT_EQ(picture.height(), 600) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(EachLanguage, Screenshots, ::testing::Values("RUS", "ENG"),
                         [](const auto& info) { return info.param; });

}  // namespace
