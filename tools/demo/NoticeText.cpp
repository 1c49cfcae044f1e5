/*
 * Parses one notice as XML and builds a one-line report from its root element's attributes.
 * DescribeNotice first reads the fields shared by the elements, then chooses by element name: the
 * device, update-check and task helpers write into the NoticeLine themselves, while the other
 * branches build a separate string that replaces its text afterwards. The port prefix and the
 * clean-up to a single line come last, so they apply to whatever a branch produced. A text that
 * does not parse leaves early with only its text set.
 */
#include "tools/demo/NoticeText.h"

#include <tinyxml.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "foundation/XmlDocument.h"
#include "shared_messages/NoticeReaders.h"
#include "shared_messages/Notifications.h"

namespace kelm::demo {

namespace {

using Zuv::Service::GetRootAttribute;
using Zuv::Service::GetRootDoubleAttribute;
using Zuv::Service::GetRootInt64Attribute;
using Zuv::Service::GetRootIntAttribute;
using Zuv::Service::kMsgError;

// The first two are values of deviceinfo's "connect", the next two of hasfwupdate's "state". A
// connect value other than 0 and 2 is shown as a reading still under way.
constexpr int kConnectLost = 0;
constexpr int kConnectRead = 2;
constexpr int kStateUpdateAvailable = 0;
constexpr int kStateNoFirmwareKnown = 5;
// How much of a text that is not a notification the line shows.
constexpr size_t kUnreadableShown = 60;

// One line for a terminal: control characters (line ends, escapes) become
// blanks, runs of blanks one, none at either end.
std::string OneLine(std::string_view text) {
    std::string line;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool blank = byte < 0x20 || byte == 0x7F || byte == ' ';
        if (blank) {
            // A blank is added only after a visible character, so "\r\na \t b\n" grows to "a b "
            // and at most one blank is left for the trim at the end.
            if (!line.empty() && line.back() != ' ') line += ' ';
        } else {
            line += c;
        }
    }
    if (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

// "message (description, error 7)": what failed and, when the agent says, why.
std::string Failure(const TiXmlDocument& notice) {
    const std::string text = GetRootAttribute(notice, "message");
    const std::string description = GetRootAttribute(notice, "error_description");
    const auto errorId = GetRootInt64Attribute(notice, "error_id");
    // With message "write failed", description "timeout" and id 7 the result is "write failed
    // (timeout, error 7)". An id of 0 counts as no error number, and without a message the reason
    // stands alone, without parentheses.
    std::string why = description;
    if (errorId != 0) why += (why.empty() ? "error " : ", error ") + std::to_string(errorId);
    if (why.empty()) return text.empty() ? "no reason given" : text;
    return text.empty() ? why : text + " (" + why + ")";
}

std::string Utc(std::int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    // gmtime_r fails when the year does not fit its field; the bare number of seconds is shown
    // then.
    if (!gmtime_r(&time, &parts)) return std::to_string(seconds);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
    return text;
}

// Whole percent, rounded down: 100 only once the task is through. The
// allowance keeps fractions like 0.29 from falling a whole percent short.
int Percent(double progress) {
    if (!(progress > 0)) return 0;  // NaN too
    // Capping at 1.0 before the conversion keeps huge or infinite values within int. 0.29 * 100
    // comes out just below 29 in floating point, and the allowance lifts it over; 0.999 still
    // gives 99.
    return static_cast<int>(std::floor(std::min(progress, 1.0) * 100 + 1e-6));
}

// A glimpse of a text that is not a notification: printable ASCII only.
std::string Glimpse(std::string_view text) {
    std::string shown(text.substr(0, kUnreadableShown));
    for (char& c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        // The cut at 60 bytes can split a multi-byte character; with each byte from 0x7F up turned
        // into '?', no broken half reaches the terminal. Control characters are left to OneLine.
        if (byte >= 0x7F) c = '?';
    }
    return OneLine(shown);
}

void DescribeDeviceInfo(const TiXmlDocument& notice, NoticeLine& line) {
    const int connect = GetRootIntAttribute(notice, "connect");
    // The connect value can only add a failure; one already set from msgtype stays.
    line.failed = line.failed || connect == kConnectLost;
    if (line.failed) {
        line.text = "the device cannot be read: " + Failure(notice);
    } else if (connect == kConnectRead) {
        line.text = "found " + GetRootAttribute(notice, "type") + ", UIN " +
                    GetRootAttribute(notice, "name");
    } else {
        line.text = "reading the device";
    }
}

void DescribeUpdateCheck(const TiXmlDocument& notice, NoticeLine& line) {
    // Returns before the state is read, so line.state keeps its default -1 and cannot be taken for
    // 0, an available update.
    if (line.phase == "begin") {
        line.text = "asking the update server for newer firmware";
        return;
    }
    line.state = GetRootIntAttribute(notice, "state");
    const std::string message = GetRootAttribute(notice, "message");
    // Failure is tested before the state, so an error is never worded as a result of the check.
    if (line.failed) {
        line.text = "the update check FAILED: " + Failure(notice);
    } else if (line.state == kStateUpdateAvailable) {
        line.text = "newer firmware is available" + (message.empty() ? "" : ": " + message);
    } else if (line.state == kStateNoFirmwareKnown) {
        line.text = "the update server knows no firmware for this device";
    } else {
        line.text = "the firmware is up to date";
    }
}

void DescribeTask(const TiXmlDocument& notice, NoticeLine& line) {
    line.task = GetRootAttribute(notice, "taskname");
    // The number is kept beside the text because ProgressFilter compares percents, not wording.
    line.percent = Percent(GetRootDoubleAttribute(notice, "progress"));
    const bool download = line.task == "downloadfw";
    const std::string what = download ? "download" : "firmware writing";
    if (line.failed) {
        line.text = what + " FAILED: " + Failure(notice);
    } else if (line.phase == "begin") {
        // The download's message is its whole work log; the writing's is the
        // warning the utility shows while the device must stay plugged in.
        const std::string warning = GetRootAttribute(notice, "message");
        line.text = download          ? "downloading the firmware from the update server"
                    : warning.empty() ? "writing the firmware into the device"
                                      : "writing the firmware into the device: " + warning;
    } else if (line.phase == "end") {
        const std::string message = GetRootAttribute(notice, "message");
        // A download's end ignores its message; the writing's message, when there is one, replaces
        // "firmware writing done".
        line.text = download || message.empty() ? what + " done" : message;
    } else {
        line.text = what + " " + std::to_string(line.percent) + "%";
    }
}

// Returns the text and sets `failed` only for a result other than 0 and 1; for those two the value
// taken from msgtype stands.
std::string ScanProgress(const TiXmlDocument& notice, bool upload, bool& failed) {
    const auto number = GetRootInt64Attribute(notice, "number");
    switch (GetRootIntAttribute(notice, "result")) {
        case 0:
            return upload ? "scan data: " + std::to_string(number) + " file(s) sent"
                          : "scan data: " + std::to_string(number) + " scan(s) read";
        case 1:
            return upload ? "scan data: every session sent" : "scan data: every scan read";
        default:
            failed = true;
            return std::string("scan data ") + (upload ? "upload" : "reading") +
                   " FAILED: " + Failure(notice);
    }
}

}  // namespace

std::string PortName(int device) { return "COM" + std::to_string(device); }

NoticeLine DescribeNotice(std::string_view text) {
    NoticeLine line;
    TiXmlDocument notice;
    if (!ZR480::Utilities::ParseXmlDocument(notice, text) || !notice.RootElement()) {
        // The element stays empty here, which ProgressFilter treats as no task progress, so the
        // line is shown.
        line.text = OneLine("unreadable notification: " + Glimpse(text));
        return line;
    }
    line.element = notice.RootElement()->Value();
    line.device = GetRootIntAttribute(notice, "id");
    line.phase = GetRootAttribute(notice, "phase");
    // A starting value: the deviceinfo and scan branches can raise it, while offline_update and
    // add_other_device replace it with a test of their own.
    line.failed = GetRootIntAttribute(notice, "msgtype") == kMsgError;

    // Stays empty when a helper has written line.text itself; the check after the branches then
    // leaves that text alone.
    std::string said;
    if (line.element == "devarrival") {
        said = "a device is plugged in";
    } else if (line.element == "devremove") {
        said = "the device is gone";
    } else if (line.element == "deviceinfo") {
        DescribeDeviceInfo(notice, line);
    } else if (line.element == "hasfwupdate") {
        DescribeUpdateCheck(notice, line);
    } else if (line.element == "taskprocess") {
        DescribeTask(notice, line);
    } else if (line.element == "message") {
        said = line.failed ? "agent error: " + Failure(notice)
                           : "agent: " + GetRootAttribute(notice, "message");
    } else if (line.element == "check_update_time") {
        const auto last = GetRootInt64Attribute(notice, "last");
        const auto next = GetRootInt64Attribute(notice, "next");
        // A time of 0 means none. With last 0 and next 86400 the text is "automatic check: next
        // 1970-01-02 00:00 UTC"; the comma appears only when both are given.
        said = "automatic check:";
        if (last != 0) said += " last " + Utc(last);
        if (next != 0) said += std::string(last != 0 ? "," : "") + " next " + Utc(next);
        if (last == 0 && next == 0) said += " none planned";
    } else if (line.element == "offline_update") {
        const auto number = GetRootInt64Attribute(notice, "number");
        const auto total = GetRootInt64Attribute(notice, "total");
        // A failure is told with both counts 0 and the error part filled.
        line.failed = total == 0 && (!GetRootAttribute(notice, "error_description").empty() ||
                                     GetRootInt64Attribute(notice, "error_id") != 0);
        said = line.failed ? "offline update FAILED: " + Failure(notice)
                           : "offline update: " + std::to_string(number) + " of " +
                                 std::to_string(total) + " objects stored";
    } else if (line.element == "upload_scan_to_server" || line.element == "get_scan_from_device") {
        said = ScanProgress(notice, line.element == "upload_scan_to_server", line.failed);
    } else if (line.element == "add_other_device") {
        // Only the exact text "true" counts as accepted.
        line.failed = GetRootAttribute(notice, "result") != "true";
        said = line.failed ? "other device report FAILED: " + Failure(notice)
                           : "other device report accepted";
    } else {
        // An element without a branch still yields a line, so it shows up in the output by name.
        said = "notification <" + line.element + ">";
    }
    if (!said.empty()) line.text = said;
    if (line.device != 0) line.text = PortName(line.device) + ": " + line.text;
    // Runs after the prefix is added, since attribute values can bring line ends into the text:
    // one notice must stay one line.
    line.text = OneLine(line.text);
    return line;
}

}  // namespace kelm::demo
