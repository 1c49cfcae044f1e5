// Turns one log record, as the log client sends it, into readable text: one
// line with time, module, level, kind, thread, process and message, followed
// by the dump rows when the record carries a dump.
#pragma once

#include <string>
#include <string_view>

namespace kelm::logcollector {

// The readable form of `record`, ending with a line end. A record that is not
// the expected XML is shown as it came, marked as unreadable. Either way,
// control characters are shown escaped ("\x1B"), so that no record can clear
// the screen or retitle the window it is shown in; UTF-8 text stays as it is.
// Line feeds and tabs stay, and CR LF line ends become line feeds.
std::string FormatRecord(std::string_view record);

}  // namespace kelm::logcollector
