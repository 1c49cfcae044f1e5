// One notification of the agent (as it arrives on the utility's notice pipe)
// turned into one line a person can read, plus the few facts the demo steers
// by: which element, which device, which task and phase, whether it reports a
// failure, how far a task has come.
#pragma once

#include <string>
#include <string_view>

namespace kelm::demo {

struct NoticeLine {
    std::string element;  // the root element's name; empty when the text is not XML
    int device = 0;       // the "id" attribute: the device's COM number; 0 when none
    std::string task;     // "downloadfw" or "updatefw" for "taskprocess"
    std::string phase;    // "begin", "inprogress", "end"; empty when none
    int state = -1;       // "hasfwupdate" end: 0 update available, 2 none, 5 no firmware known
    bool failed = false;  // the agent reports an error (msgtype 2, or a device it cannot read)
    int percent = -1;     // "taskprocess": the progress in whole percent
    std::string text;     // the line, without a line end and without control characters
};

NoticeLine DescribeNotice(std::string_view notice);

// "COM5" for device 5.
std::string PortName(int device);

}  // namespace kelm::demo
