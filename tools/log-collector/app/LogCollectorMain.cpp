// kelm-log-collector: serves the log collector's title and prints every log
// record the programs send, until interrupted.
#include <signal.h>

#include <fstream>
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

    std::ofstream file;
    if (!options.outputPath.empty()) {
        file.open(options.outputPath, std::ios::app | std::ios::binary);
        if (!file) {
            std::cerr << "kelm-log-collector: cannot open " << options.outputPath << '\n';
            return 1;
        }
    }
    std::ostream& out = options.outputPath.empty() ? std::cout : file;

    platform::Event stop;
    platform::SetEventOnSignals(stop, {SIGINT, SIGTERM});

    try {
        Collector collector(options, out);
        std::cerr << "kelm-log-collector: serving " << options.title << '\n';
        return collector.Run(stop) ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "kelm-log-collector: " << e.what() << '\n';
        return 1;
    }
}
