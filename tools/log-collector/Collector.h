// The log collector's serving side: takes the title the log clients look for,
// answers every record as configured and prints it readably.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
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

class Collector {
public:
    // Starts serving the title; throws std::runtime_error when it cannot.
    Collector(const CollectorOptions& options, std::ostream& out);

    // Serves until `stop` is set; false when waiting failed.
    bool Run(platform::Event& stop);

private:
    std::optional<std::uint32_t> answer_;
    std::ostream& out_;
    platform::EndpointServer server_;
};

}  // namespace kelm::logcollector
