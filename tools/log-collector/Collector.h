// The log collector's serving side: takes the title the log clients look for,
// answers every record as configured and prints it readably.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/Endpoint.h"
#include "platform/Event.h"

namespace kelm::logcollector {

struct CollectorOptions {
    std::string title;                       // the collector title unless told otherwise
    std::optional<std::uint32_t> answer{1};  // nullopt: records are never answered
    std::string outputPath;                  // empty: standard output
};

enum class CommandLine { Run, Help, Error };

// Reads "--title T", "--answer N|none", "--output FILE" and "--help".
CommandLine ParseCommandLine(int argc, const char* const* argv, CollectorOptions& options,
                             std::string& error);
extern const char* const kUsage;

// A record is answered "taken" only once it is written whole to the output.
// A sender that gave up waiting before its record was read has written it to
// its own fallback file: such a record is dropped, never printed as well.
class Collector {
public:
    enum class Outcome {
        Stopped,       // `stop` was set
        WaitFailed,    // waiting for senders failed
        OutputFailed,  // a record could not be written (OutputError() says why)
    };

    // Starts serving the title; throws std::runtime_error when it cannot.
    // `out` must be unbuffered, so that a record is written, or fails, at once.
    Collector(const CollectorOptions& options, std::FILE* out);

    // Serves until `stop` is set or the output fails. The record that could
    // not be written is refused, so that its sender keeps it, and the
    // collector stops at once: as long as it serves, every sender would send
    // it records it cannot keep instead of finding no collector.
    Outcome Run(platform::Event& stop);
    const std::string& OutputError() const { return outputError_; }

private:
    std::optional<std::uint32_t> _take(const platform::EndpointMessage& message,
                                       platform::Event& stop);

    std::optional<std::uint32_t> answer_;
    std::FILE* out_;
    platform::EndpointServer server_;
    std::string outputError_;
};

}  // namespace kelm::logcollector
