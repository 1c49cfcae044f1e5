// kelm-log-collector: serves the log collector's title and prints every log
// record the programs send, until interrupted.
#include <signal.h>

#include <cstdio>
#include <iostream>

#include "platform/SignalEvent.h"
#include "tools/log-collector/Collector.h"

int main(int argc, char** argv) {
    using namespace kelm::logcollector;
    CollectorOptions options;
    std::string error;
    switch (ParseCommandLine(argc, argv, options, error)) {
        case CommandLine::Help:
            std::cout << kUsage;
            return 0;
        case CommandLine::Error:
            std::cerr << "kelm-log-collector: " << error << '\n' << kUsage;
            return 2;
        case CommandLine::Run:
            break;
    }

    std::FILE* out = stdout;
    if (!options.outputPath.empty()) {
        out = std::fopen(options.outputPath.c_str(), "ab");
        if (!out) {
            std::cerr << "kelm-log-collector: cannot open " << options.outputPath << '\n';
            return 1;
        }
    }
    // Each record is written when it is taken, so that a failed write is
    // known before the sender is answered.
    std::setvbuf(out, nullptr, _IONBF, 0);
    // An output whose reader has gone, or that may grow no further, fails its
    // write instead of ending the program.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);

    platform::Event stop;
    platform::SetEventOnSignals(stop, {SIGINT, SIGTERM});

    try {
        Collector collector(options, out);
        std::cerr << "kelm-log-collector: serving " << options.title << '\n';
        switch (collector.Run(stop)) {
            case Collector::Outcome::Stopped:
                return 0;
            case Collector::Outcome::WaitFailed:
                return 1;
            case Collector::Outcome::OutputFailed:
                std::cerr << "kelm-log-collector: cannot write the records ("
                          << collector.OutputError()
                          << "); stopped, the programs keep their records in their own log "
                             "files\n";
                return 1;
        }
    } catch (const std::exception& e) {
        std::cerr << "kelm-log-collector: " << e.what() << '\n';
    }
    return 1;
}
