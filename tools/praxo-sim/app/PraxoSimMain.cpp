// praxo-sim: a simulated Praxo device on a pseudo-terminal, plugged into the
// port namespace as COMn so that the system opens it like a real port. It
// prints every frame it sees and sends, takes fault-injection commands on
// standard input (one per line, "help" lists them) and runs until it is
// stopped (SIGINT, SIGTERM, "quit") or its line is closed.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/Event.h"
#include "platform/PortNamespace.h"
#include "tools/praxo-sim/PraxoSimulator.h"
#include "tools/praxo-sim/SimDevice.h"

namespace {

platform::Event* gStop = nullptr;

void OnSignal(int) {
    if (gStop) gStop->Set();  // a write to an eventfd: safe in a signal handler
}

void Print(const std::string& line) {
    std::printf("praxo-sim: %s\n", line.c_str());
    std::fflush(stdout);
}

void Usage() {
    std::fprintf(
        stderr,
        "usage: praxo-sim [--port COMn] [--hwid ID] [--block-size N] [--send-block N]\n"
        "                 [--line-rate BAUD]\n"
        "  --port COMn      plug the device into the port namespace under this name\n"
        "  --hwid ID        hardware id recorded beside the port (default USB\\VID_10C4&PID_EA60)\n"
        "  --block-size N   largest block the device takes, as reported to link queries\n"
        "  --send-block N   largest block the device sends\n"
        "  --line-rate BAUD hold the line to this rate (default 921600; 0 takes the limit off)\n");
}

const char kConsoleHelp[] =
    "commands: badcrc N | badstuffing N | foreign N | delay N MS | stray HEX... | drop N |\n"
    "          busy N [MS] | closeonrequest | outbound N | blocksize N | sendblock N |\n"
    "          objects | close | clear | quit";

// What a fresh device holds: a boot loader, its firmware and a settings object.
void SeedObjects(SimDevice& device) {
    const struct {
        uint8_t type;
        const char* name;
        uint32_t version;
        size_t size;
    } seeds[] = {{0xE0, "boot", 0x00010002, 2048},
                 {0xE3, "firmware", 0x00030004, 16384},
                 {0x42, "settings", 1, 512}};
    for (const auto& seed : seeds) {
        PF_BinObject record;
        record.Type = seed.type;
        record.SetName(seed.name);
        record.ulVersion = seed.version;
        SimBytes data(seed.size);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + seed.type);
        device.AddObject(record, data);
    }
}

void PrintObjects(const SimDevice& device) {
    for (const auto& [number, object] : device.Objects()) {
        char text[128];
        std::snprintf(text, sizeof text, "object %u: type %02X \"%s\", %u bytes stored, %zu plain",
                      number, object.record.Type, object.record.Name().c_str(),
                      object.record.ulSize, object.plain.size());
        Print(text);
    }
}

// Runs one console command; false for "quit".
bool RunCommand(PraxoSimulator& sim, SimDevice& device, const std::string& line) {
    std::istringstream in(line);
    std::string word;
    if (!(in >> word)) return true;
    long a = 0, b = 0;
    SimFaultPlan& faults = sim.Faults();
    if (word == "quit") return false;
    if (word == "badcrc" && in >> a) {
        faults.BadCrc(static_cast<int>(a));
    } else if (word == "badstuffing" && in >> a) {
        faults.BadStuffing(static_cast<int>(a));
    } else if (word == "foreign" && in >> a) {
        faults.ForeignAddress(static_cast<int>(a));
    } else if (word == "delay" && in >> a >> b) {
        faults.DelayReplies(static_cast<int>(a), std::chrono::milliseconds(b));
    } else if (word == "stray") {
        SimBytes bytes;
        std::string hex;
        while (in >> hex)
            bytes.push_back(static_cast<uint8_t>(std::strtoul(hex.c_str(), nullptr, 16)));
        faults.StrayBytes(bytes);
    } else if (word == "drop" && in >> a) {
        faults.DropRequests(static_cast<int>(a));
    } else if (word == "busy" && in >> a) {
        if (in >> b) {
            faults.Busy(static_cast<int>(a), static_cast<uint32_t>(b));
        } else {
            faults.Busy(static_cast<int>(a));
        }
    } else if (word == "closeonrequest") {
        faults.CloseLineOnRequest();
    } else if (word == "outbound" && in >> a && a >= 0) {
        SimBytes data(static_cast<size_t>(a));
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
        sim.QueueOutbound(data);
    } else if (word == "blocksize" && in >> a) {
        sim.SetLinkBlockSize(static_cast<uint16_t>(a));
    } else if (word == "sendblock" && in >> a && a > 0) {
        sim.SetSendBlockSize(static_cast<uint16_t>(a));
    } else if (word == "objects") {
        PrintObjects(device);
    } else if (word == "close") {
        sim.CloseLine();
    } else if (word == "clear") {
        faults.Clear();
    } else {
        Print(kConsoleHelp);
        return true;
    }
    Print("ok: " + line);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string port;
    std::string hwid = "USB\\VID_10C4&PID_EA60";
    long blockSize = -1, sendBlock = -1, lineRate = 921600;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--port" && hasValue) {
            port = argv[++i];
        } else if (arg == "--hwid" && hasValue) {
            hwid = argv[++i];
        } else if (arg == "--block-size" && hasValue) {
            blockSize = std::strtol(argv[++i], nullptr, 10);
        } else if (arg == "--send-block" && hasValue) {
            sendBlock = std::strtol(argv[++i], nullptr, 10);
        } else if (arg == "--line-rate" && hasValue) {
            lineRate = std::strtol(argv[++i], nullptr, 10);
            if (lineRate < 0) {
                Usage();
                return 2;
            }
        } else {
            Usage();
            return 2;
        }
    }
    if (!port.empty() && !platform::NormalizePortName(port)) {
        std::fprintf(stderr, "praxo-sim: not a port name: %s\n", port.c_str());
        return 2;
    }

    platform::Event stop(platform::Event::Mode::ManualReset);
    gStop = &stop;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    try {
        PraxoSimulator sim;
        SimDevice device(sim);
        SeedObjects(device);
        sim.SetLineRate(static_cast<uint32_t>(lineRate));
        sim.SetTrace(Print);
        if (blockSize >= 0) sim.SetLinkBlockSize(static_cast<uint16_t>(blockSize));
        if (sendBlock > 0) sim.SetSendBlockSize(static_cast<uint16_t>(sendBlock));
        sim.Start();
        if (!port.empty()) {
            port = *platform::NormalizePortName(port);
            platform::SetPortLink(port, sim.SlavePath(), hwid);
        }
        Print("ready " + (port.empty() ? std::string("-") : port) + " " + sim.SlavePath());

        std::string pending;
        bool stdinOpen = true;
        bool running = true;
        while (running) {
            const int woke =
                platform::WaitAny({stop, stdinOpen ? platform::Waitable(STDIN_FILENO, POLLIN)
                                                   : platform::Waitable::None()},
                                  std::chrono::milliseconds(100));
            if (woke == 0) break;
            if (woke == 1) {
                char buffer[512];
                const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
                if (n <= 0) {
                    stdinOpen = false;  // keep running without a console
                } else {
                    pending.append(buffer, static_cast<size_t>(n));
                    for (size_t eol; running && (eol = pending.find('\n')) != std::string::npos;) {
                        running = RunCommand(sim, device, pending.substr(0, eol));
                        pending.erase(0, eol + 1);
                    }
                }
            }
            if (sim.WaitUntil([](const SimRecords& r) { return r.lineClosed; },
                              std::chrono::milliseconds(0))) {
                Print("line closed");
                break;
            }
        }
        sim.Stop();
        if (!port.empty()) platform::RemovePortLink(port);
        Print("stopped");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "praxo-sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
