// The lines the demo prints for the agent's notifications. The texts are the
// ones AgentZUV sent in the demo's runs (with English chosen, and with the
// source language), with an update server and a device made to fail, and
// the builders' fixed forms.
#include "tools/demo/NoticeText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/demo/ProgressFilter.h"

namespace {

using kelm::demo::DescribeNotice;
using kelm::demo::NoticeLine;
using kelm::demo::ProgressFilter;

// The download task's message is its work log; it never reaches the screen.
const std::string kDownloadLog =
    "WARNING! Firmware is being loaded into the device! Please do not switch off the computer or "
    "unplug the device from the USB port!&#x0A;(22)&#x09;Zuv::Service::CTaskDownloadFirmware::Run "
    "- Download started&#x0A;(40)&#x09;Zuv::Service::CTaskDownloadFirmware::Run - Download binary "
    "object: deviceid = NVX-001-00000042; objid = 11&#x0A;";
// Opens the download log too, but there it stays off the screen, while the begin row of updatefw
// expects it printed. That row adds an encoded line feed after it and expects none in the result,
// so line ends at the end of a message are dropped.
const std::string kWriteWarning =
    "WARNING! Firmware is being loaded into the device! Please do not switch off the computer or "
    "unplug the device from the USB port!";

// Compares whole lines, so wording, punctuation and the order of the parts are all fixed here. The
// COM number comes from the id attribute, not from the name: the deviceinfo row named
// NVX-001-00000042 still begins with COM5, and the taskprocess row with id 12 begins with COM12.
TEST(NoticeTextTest, EachNotificationOfAnUpdateReadsAsOneLine) {
    // The notice is the raw XML as sent, with or without the closing line feed; the line is what
    // the user reads, without one.
    struct Case {
        std::string notice;
        std::string line;
    };
    // For an ended hasfwupdate the state picks the sentence only when msgtype reports no error:
    // state 2 with msgtype 2 is a failed check, while state 2 with msgtype 0 means up to date.
    // Failure details follow in parentheses, and the number joins them only when error_id is not
    // 0, so 500 is shown and 0 is left out. Category alone does not mark a task as failed, as the
    // download rows carry 0 in success and failure alike. Check times are Unix seconds in UTC:
    // 1700000000 is 22:13:20, printed as 22:13, and 86400 more is the same time a day later.
    const std::vector<Case> cases = {
        {"<devarrival id=\"5\" connect=\"1\" updates=\"2\" type=\"\" name=\"COM5\" msgtype=\"0\" "
         "message=\"\" />\n",
         "COM5: a device is plugged in"},
        {"<devremove id=\"3\" />\n", "COM3: the device is gone"},
        {"<deviceinfo id=\"5\" connect=\"2\" updates=\"1\" type=\"NVX\" name=\"NVX-001-00000042\" "
         "msgtype=\"0\" message=\"\" category=\"1\" error_description=\"\" error_id=\"0\" />\n",
         "COM5: found NVX, UIN NVX-001-00000042"},
        {"<deviceinfo id=\"5\" connect=\"0\" updates=\"2\" type=\"\" name=\"COM5\" msgtype=\"2\" "
         "message=\"The update check failed.\" category=\"1\" error_description=\"Failed to get "
         "the device information. GetInfo() error.\" error_id=\"0\" />\n",
         "COM5: the device cannot be read: The update check failed. (Failed to get the device "
         "information. GetInfo() error.)"},
        {"<hasfwupdate id=\"5\" phase=\"begin\" />\n",
         "COM5: asking the update server for newer firmware"},
        {"<hasfwupdate id=\"5\" phase=\"end\" state=\"0\" msgtype=\"0\" message=\"A firmware "
         "update "
         "is available!\" allowScanning=\"0\" attributeName=\"Nvx\" category=\"1\" "
         "error_description=\"\" error_id=\"0\" />\n",
         "COM5: newer firmware is available: A firmware update is available!"},
        {"<hasfwupdate id=\"5\" phase=\"end\" state=\"2\" msgtype=\"2\" message=\"The update check "
         "failed.\" allowScanning=\"0\" attributeName=\"Unknown\" category=\"0\" "
         "error_description=\"Internal server error.\" error_id=\"500\" />\n",
         "COM5: the update check FAILED: The update check failed. (Internal server error., error "
         "500)"},
        {"<hasfwupdate id=\"5\" phase=\"end\" state=\"2\" msgtype=\"0\" message=\"\" "
         "allowScanning=\"0\" attributeName=\"Отсутствует\" category=\"1\" error_description=\"\" "
         "error_id=\"0\" />\n",
         "COM5: the firmware is up to date"},
        {"<hasfwupdate id=\"5\" phase=\"end\" state=\"5\" msgtype=\"0\" message=\"\" "
         "allowScanning=\"0\" attributeName=\"Отсутствует\" category=\"1\" error_description=\"\" "
         "error_id=\"0\" />\n",
         "COM5: the update server knows no firmware for this device"},
        {"<taskprocess id=\"5\" taskname=\"downloadfw\" phase=\"begin\" msgtype=\"1\" message=\"" +
             kDownloadLog +
             "\" progress=\"0\" category=\"0\" error_description=\"\" error_id=\"0\" />\n",
         "COM5: downloading the firmware from the update server"},
        {"<taskprocess id=\"5\" taskname=\"downloadfw\" phase=\"inprogress\" msgtype=\"1\" "
         "message=\"" +
             kDownloadLog +
             "\" progress=\"0.5\" category=\"0\" error_description=\"\" error_id=\"0\" />\n",
         "COM5: download 50%"},
        {"<taskprocess id=\"5\" taskname=\"downloadfw\" phase=\"end\" msgtype=\"1\" message=\"" +
             kDownloadLog +
             "\" progress=\"1\" category=\"0\" error_description=\"\" error_id=\"0\" />\n",
         "COM5: download done"},
        {"<taskprocess id=\"5\" taskname=\"downloadfw\" phase=\"end\" msgtype=\"2\" message=\"The "
         "device firmware update failed.\" progress=\"1\" category=\"0\" error_description=\"The "
         "server found no resource at the given address. Check the update server name in the "
         "application settings.\" error_id=\"404\" />\n",
         "COM5: download FAILED: The device firmware update failed. (The server found no resource "
         "at the given address. Check the update server name in the application settings., error "
         "404)"},
        {"<taskprocess id=\"5\" taskname=\"updatefw\" phase=\"begin\" msgtype=\"1\" message=\"" +
             kWriteWarning +
             "&#x0A;\" progress=\"0\" category=\"1\" error_description=\"\" error_id=\"0\" />\n",
         "COM5: writing the firmware into the device: " + kWriteWarning},
        {"<taskprocess id=\"12\" taskname=\"updatefw\" phase=\"inprogress\" msgtype=\"0\" "
         "message=\"Запись\" progress=\"0.333333\" category=\"1\" error_description=\"\" "
         "error_id=\"0\" />\n",
         "COM12: firmware writing 33%"},
        {"<taskprocess id=\"5\" taskname=\"updatefw\" phase=\"end\" msgtype=\"0\" message=\"The "
         "update has been loaded successfully!\" progress=\"1\" category=\"1\" "
         "error_description=\"\" error_id=\"0\" />\n",
         "COM5: The update has been loaded successfully!"},
        {"<taskprocess id=\"5\" taskname=\"updatefw\" phase=\"end\" msgtype=\"0\" "
         "message=\"Загрузка обновления успешно завершилась!\" progress=\"1\" category=\"1\" "
         "error_description=\"\" error_id=\"0\" />\n",
         "COM5: Загрузка обновления успешно завершилась!"},
        {"<taskprocess id=\"8\" taskname=\"updatefw\" phase=\"end\" msgtype=\"2\" "
         "message=\"Ошибка процесса обновления прошивки устройства.\" progress=\"1\" "
         "category=\"1\" error_description=\"Устройство отключено\" error_id=\"0\" />\n",
         "COM8: firmware writing FAILED: Ошибка процесса обновления прошивки устройства. "
         "(Устройство отключено)"},
        {"<message msgtype=\"2\" message=\"Failed to start the firmware update\" category=\"1\" "
         "error_description=\"\" error_id=\"0\" />\n",
         "agent error: Failed to start the firmware update"},
        {"<message msgtype=\"0\" message=\"Дата и время установлены\" />\n",
         "agent: Дата и время установлены"},
        {"<check_update_time last=\"1700000000\" next=\"1700086400\" />",
         "automatic check: last 2023-11-14 22:13 UTC, next 2023-11-15 22:13 UTC"},
        {"<check_update_time />", "automatic check: none planned"},
        {"<offline_update number=\"2\" total=\"5\" category=\"1\" error_description=\"\" "
         "error_id=\"0\"  />",
         "offline update: 2 of 5 objects stored"},
        {"<offline_update number=\"0\" total=\"0\" category=\"0\" error_description=\"нет "
         "&quot;связи&quot;\" error_id=\"404\"  />",
         "offline update FAILED: нет \"связи\", error 404"},
        {"<upload_scan_to_server number=\"3\" result=\"0\" category=\"1\" error_description=\"\" "
         "error_id=\"0\"  />",
         "scan data: 3 file(s) sent"},
        {"<get_scan_from_device number=\"4\" result=\"1\" category=\"1\" error_description=\"\" "
         "error_id=\"0\"  />",
         "scan data: every scan read"},
        {"<add_other_device result=\"true\" category=\"1\" error_description=\"\" error_id=\"0\"  "
         "/>",
         "other device report accepted"},
        {"<add_other_device result=\"false\" category=\"0\" error_description=\"a&#x0A;b\" "
         "error_id=\"500\"  />",
         "other device report FAILED: a b, error 500"},
    };
    // EXPECT rather than ASSERT lets one run report every row that differs, and the raw notice
    // printed with it tells which row that is.
    for (const auto& c : cases) EXPECT_EQ(DescribeNotice(c.notice).text, c.line) << c.notice;
}

// Checks the fields beside the text, which code waiting for a certain notice compares; the feed
// test's UpdateEnds, for one, matches on element, task and phase. A change of wording must not
// disturb them.
TEST(NoticeTextTest, TheFactsTheDemoWaitsOn) {
    const NoticeLine available = DescribeNotice(
        "<hasfwupdate id=\"5\" phase=\"end\" state=\"0\" msgtype=\"0\" message=\"\" "
        "allowScanning=\"0\" attributeName=\"Nvx\" category=\"1\" error_description=\"\" "
        "error_id=\"0\" />\n");
    EXPECT_EQ(available.element, "hasfwupdate");
    EXPECT_EQ(available.device, 5);
    EXPECT_EQ(available.phase, "end");
    // Zero is a real answer here, that newer firmware is available, so a notice without a state
    // needs some other value.
    EXPECT_EQ(available.state, 0);
    EXPECT_FALSE(available.failed);

    const NoticeLine written = DescribeNotice(
        "<taskprocess id=\"5\" taskname=\"updatefw\" phase=\"inprogress\" msgtype=\"1\" "
        "message=\"\" progress=\"0.5\" category=\"1\" error_description=\"\" error_id=\"0\" />\n");
    EXPECT_EQ(written.task, "updatefw");
    EXPECT_EQ(written.phase, "inprogress");
    // The fraction 0.5 becomes the whole number 50, the form in which ProgressFilter takes its
    // progress.
    EXPECT_EQ(written.percent, 50);
    EXPECT_FALSE(written.failed);

    // A device that cannot be read says so by its connect state alone too.
    EXPECT_TRUE(DescribeNotice("<deviceinfo id=\"5\" connect=\"0\" updates=\"2\" type=\"\" "
                               "name=\"COM5\" msgtype=\"0\" message=\"\" />")
                    .failed);
    // The error msgtype is enough by itself: the message is empty and there is no
    // error_description or error_id to go by.
    EXPECT_TRUE(DescribeNotice("<taskprocess id=\"5\" taskname=\"downloadfw\" phase=\"end\" "
                               "msgtype=\"2\" message=\"\" progress=\"1\" />")
                    .failed);
    // A missing state reads as -1. Were it 0, a removed device would look the same as one with
    // newer firmware available.
    EXPECT_EQ(DescribeNotice("<devremove id=\"3\" />").state, -1);
}

// Whatever the progress attribute holds, percent must come out as a whole number from 0 to 100.
TEST(NoticeTextTest, ProgressOutsideZeroToOneStaysAPercentage) {
    // Fractions of a percent are dropped, so 0.999 gives 99 and 100 is kept for finished work.
    // Plain truncation is not enough, though: 0.29 times 100 in a double falls just below 29 and
    // would give 28. The small value in exponent form must be read whole, since stopping at its
    // leading 1 would give 100. Values above 1 or below 0 are cut to the nearest limit, and a text
    // that is no number, or is empty, counts as 0.
    const std::vector<std::pair<std::string, int>> cases = {
        {"0", 0},     {"1", 100},       {"0.999", 99}, {"0.29", 29}, {"0.004", 0},
        {"1e-07", 0}, {"12.3457", 100}, {"-0.5", 0},   {"nan", 0},   {"", 0}};
    for (const auto& [progress, percent] : cases) {
        // Only progress changes between the rows. The category and error attributes are left out,
        // so their absence must not stop the notice from being read.
        const std::string notice =
            "<taskprocess id=\"1\" taskname=\"updatefw\" "
            "phase=\"inprogress\" msgtype=\"0\" message=\"\" progress=\"" +
            progress + "\" />";
        EXPECT_EQ(DescribeNotice(notice).percent, percent) << progress;
    }
}

// Input that cannot be parsed is quoted after a fixed prefix instead of being dropped, and a
// well-formed element of an unknown name is still reported with its device.
TEST(NoticeTextTest, AnythingElseStillGivesOneHarmlessLine) {
    struct Case {
        std::string notice;
        std::string line;
    };
    // An empty notice leaves the prefix with no blank after it. A long one is cut: 200 letters
    // come back as 60. The invalid byte turns into a question mark, so the output stays valid
    // UTF-8. In the last row the escape character becomes a blank, the carriage return with its
    // two line feeds becomes a single blank, and the tab at the end vanishes. Passed through as it
    // is, that escape sequence would clear the user's terminal.
    const std::vector<Case> cases = {
        {"", "unreadable notification:"},
        {"plain text\n", "unreadable notification: plain text"},
        {"<message msgtype=\"0\"", "unreadable notification: <message msgtype=\"0\""},
        // Not UTF-8: refused before the parser sees it.
        {"<message msgtype=\"0\" message=\"\xFF\" />",
         "unreadable notification: <message msgtype=\"0\" message=\"?\" />"},
        {std::string(200, 'x'), "unreadable notification: " + std::string(60, 'x')},
        {"<newthing id=\"7\" />", "COM7: notification <newthing>"},
        // Escapes and line ends in a text never reach the terminal.
        {"<message msgtype=\"0\" message=\"a&#x1B;[2Jb&#x0D;&#x0A;&#x0A;c&#x09;\" />",
         "agent: a [2Jb c"},
    };
    for (const auto& c : cases) EXPECT_EQ(DescribeNotice(c.notice).text, c.line) << c.notice;
}

// Fills the fields directly instead of parsing a notice, so the filter is tested apart from
// DescribeNotice. Text, state and failed keep their defaults, and the expected results do not
// depend on them.
NoticeLine Task(int device, const std::string& task, const std::string& phase, int percent) {
    NoticeLine line;
    line.element = "taskprocess";
    line.device = device;
    line.task = task;
    line.phase = phase;
    line.percent = percent;
    return line;
}

// A step is ten percent, and a progress line is shown when it lands in another step than the last
// one counted for the same device and task. From 10 to 19 the step stays 1 and nothing is shown;
// 27 lies in step 2 and is.
TEST(ProgressFilterTest, ShowsBeginsEndsAndEveryWholeStepOfProgress) {
    struct Case {
        NoticeLine line;
        bool shown;
    };
    // Not a taskprocess notice, so there is no progress to count and it has to pass.
    NoticeLine other;
    other.element = "hasfwupdate";
    // The rows form one sequence. Begin already counts as step 0, which keeps 0 and 9 silent.
    // Device 6 at 12 is shown as its first progress and leaves device 5 at step 1, so 19 stays
    // hidden. Falling from 27 to 0 is a change of step too, and is shown. The end clears the
    // count, so 3 appears although it lies in step 0, and downloadfw at 3 appears because the
    // count is also kept by task.
    const std::vector<Case> cases = {
        {other, true},
        {Task(5, "updatefw", "begin", 0), true},
        {Task(5, "updatefw", "inprogress", 0), false},
        {Task(5, "updatefw", "inprogress", 9), false},
        {Task(5, "updatefw", "inprogress", 10), true},
        // Another device's task keeps a count of its own.
        {Task(6, "updatefw", "inprogress", 12), true},
        {Task(5, "updatefw", "inprogress", 19), false},
        {Task(5, "updatefw", "inprogress", 27), true},
        // A second pass starts over.
        {Task(5, "updatefw", "inprogress", 0), true},
        {Task(5, "updatefw", "inprogress", 95), true},
        {Task(5, "updatefw", "inprogress", 100), true},
        {Task(5, "updatefw", "end", 100), true},
        // After the end, the next run of the task shows its first progress.
        {Task(5, "updatefw", "inprogress", 3), true},
        {Task(5, "downloadfw", "inprogress", 3), true},
    };
    // One filter serves the whole table, as its memory is what is being tested. Moving, adding or
    // removing a row can change what later rows should expect.
    ProgressFilter filter;
    // Several rows look alike, so a failure prints the row's index, counted from 0 at the
    // hasfwupdate row.
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(filter.Show(cases[i].line), cases[i].shown) << i;
}

}  // namespace
