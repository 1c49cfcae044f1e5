// Command line and serving loop of the log collector.
#include "tools/log-collector/Collector.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <string_view>

#include "foundation/LogClient.h"
#include "tools/log-collector/RecordPrinter.h"

namespace kelm::logcollector {

const char* const kUsage =
    "usage: kelm-log-collector [--title TITLE] [--answer N|none] [--output FILE]\n"
    "  Shows the log records the programs send, as they arrive.\n"
    "  --title   the title to serve (default: the one the log clients look for)\n"
    "  --answer  the answer to every record: 1 takes it (default); any other number,\n"
    "            or none (never answer), makes the senders write their fallback files\n"
    "  --output  append the records to FILE instead of standard output\n";

// Options are stored as they are read, so a repeated option overrides the earlier one. Help and
// Error return at once and leave options partly filled.
CommandLine ParseCommandLine(int argc, const char* const* argv, CollectorOptions& options,
                             std::string& error) {
    // Clears what an earlier call left in the same object: the answer goes back to 1 and the
    // output path to empty.
    options = CollectorOptions{};
    options.title = ZR480::Greyfin::kCollectorTitle;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") return CommandLine::Help;
        if (arg != "--title" && arg != "--answer" && arg != "--output") {
            error = "unknown option " + std::string(arg);
            return CommandLine::Error;
        }
        if (i + 1 >= argc) {
            error = std::string(arg) + " needs a value";
            return CommandLine::Error;
        }
        // The next argument is taken as the value whatever it looks like: "--title --help" serves
        // the title "--help".
        const std::string_view value = argv[++i];
        if (arg == "--title") {
            options.title = value;
        } else if (arg == "--output") {
            options.outputPath = value;
        } else if (value == "none") {
            options.answer.reset();
        } else {
            std::uint32_t number = 0;
            const auto [end, status] =
                std::from_chars(value.data(), value.data() + value.size(), number);
            // Both checks are needed: "1x" parses as 1 but leaves end at the "x", while "-1", an
            // empty value and 4294967296 set status.
            if (status != std::errc() || end != value.data() + value.size()) {
                error = "--answer takes a number or none, not " + std::string(value);
                return CommandLine::Error;
            }
            options.answer = number;
        }
    }
    return CommandLine::Run;
}

namespace {

platform::EndpointServer::Options ServerOptions() {
    platform::EndpointServer::Options options;
    options.report = [](const std::string& text) {
        std::cerr << "log-collector: " << text << '\n';
    };
    options.dropAbandoned = true;
    return options;
}

// Writes all of text; the errno of the failure otherwise. The part of a
// failed write that reached a file is cut off again, so that the file ends
// with its last whole record and the next collector on it starts a line of
// its own. A pipe or terminal keeps what it was given.
std::optional<int> WriteWhole(std::FILE* out, std::string_view text) {
    // Stays -1 for an output that cannot seek, such as a pipe, which turns off the cutting back
    // below.
    const off_t start = ::fseeko(out, 0, SEEK_END) == 0 ? ::ftello(out) : -1;
    while (!text.empty()) {
        // Drops the part that was written, so a retry sends only the rest: if 40 of 100 bytes went
        // out before a signal interrupted the write, the next round writes the remaining 60.
        text.remove_prefix(std::fwrite(text.data(), 1, text.size(), out));
        if (text.empty()) break;
        if (errno == EINTR) {
            std::clearerr(out);
            continue;
        }
        // Saved first, because ftruncate and fseeko may overwrite errno.
        const int error = errno;
        if (start >= 0 && ::ftruncate(::fileno(out), start) == 0) ::fseeko(out, start, SEEK_SET);
        return error;
    }
    return std::nullopt;
}

}  // namespace

// The collector never closes out, so the caller must keep it open for as long as records are
// served.
Collector::Collector(const CollectorOptions& options, std::FILE* out)
    : answer_(options.answer), out_(out), server_(options.title, ServerOptions()) {}

Collector::Outcome Collector::Run(platform::Event& stop) {
    const bool waited = server_.Run(stop, [this, &stop](const platform::EndpointMessage& message) {
        return _take(message, stop);
    });
    // Checked before waited, because a failed write also sets stop and would otherwise look like
    // an ordinary stop.
    if (!outputError_.empty()) return Outcome::OutputFailed;
    return waited ? Outcome::Stopped : Outcome::WaitFailed;
}

std::optional<std::uint32_t> Collector::_take(const platform::EndpointMessage& message,
                                              platform::Event& stop) {
    // A view into the message's own bytes, not a copy, so it is used only during this call.
    const std::string_view record(reinterpret_cast<const char*>(message.data.data()),
                                  message.data.size());
    if (const std::optional<int> error = WriteWhole(out_, FormatRecord(record))) {
        outputError_ = std::strerror(*error);
        stop.Set();
        // Refuses the record even when the configured answer is 1 or none.
        return 0u;
    }
    return answer_;
}

}  // namespace kelm::logcollector
