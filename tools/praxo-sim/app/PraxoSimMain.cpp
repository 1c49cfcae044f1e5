// praxo-sim: a simulated Praxo device on a pseudo-terminal, plugged into the
// port namespace as COMn so that the system opens it like a real port. It
// prints every frame it sees and sends, takes fault-injection commands on
// standard input (one per line, "help" lists them) and runs until it is
// stopped (SIGINT, SIGTERM, "quit") or its line is closed.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "device_link/FirmwarePackage.h"
#include "device_link/Records.h"
#include "platform/Event.h"
#include "platform/PortNamespace.h"
#include "platform/SignalEvent.h"
#include "tools/praxo-sim/PraxoSimulator.h"
#include "tools/praxo-sim/SimDevice.h"

namespace {

// The flush matters when stdout is a pipe: without it, lines such as "ready" would sit in the
// buffer while a reader waits for them.
void Print(const std::string& line) {
    std::printf("praxo-sim: %s\n", line.c_str());
    std::fflush(stdout);
}

void Usage() {
    std::fprintf(
        stderr,
        "usage: praxo-sim [--port COMn] [--hwid ID] [--block-size N] [--send-block N]\n"
        "                 [--line-rate BAUD] [--name NAME] [--series N] [--number N]\n"
        "                 [--object TYPE:NAME[:VERSION[:SIZE]]]... [--package FILE]...\n"
        "  --port COMn      plug the device into the port namespace under this name\n"
        "  --hwid ID        hardware id recorded beside the port (default USB\\VID_10C4&PID_EA60)\n"
        "  --block-size N   largest block the device takes, as reported to link queries\n"
        "  --send-block N   largest block the device sends\n"
        "  --line-rate BAUD hold the line to this rate (default 921600; 0 takes the limit off)\n"
        "  --name NAME      the device name, at most 32 bytes (default PRAXO)\n"
        "  --series N       the serial number's series, 0-255 (default 33)\n"
        "  --number N       the serial number's number, 0-16777215 (default 123456)\n"
        "  --object SPEC    store an object: type (decimal or 0x hex), name, version, size\n"
        "  --package FILE   store the object of a firmware package (KELMDPKG)\n"
        "  objects given by --object or --package replace the default ones\n");
}

const char kConsoleHelp[] =
    "commands: badcrc N | badstuffing N | foreign N | delay N MS | stray HEX... | drop N |\n"
    "          busy N [MS] | closeonrequest | outbound N | blocksize N | sendblock N |\n"
    "          scan N | objects | close | clear | quit";

// Byte i is i * 31 + seed, cut to 8 bits, so a test can compute the content again. Seed 0x42 gives
// 42 61 80 and so on; the sequence repeats after 256 bytes.
SimBytes Pattern(size_t size, uint8_t seed) {
    SimBytes data(size);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + seed);
    return data;
}

// A whole decimal (or 0x hex) number no larger than `max`.
std::optional<unsigned long> ParseNumber(const std::string& text, unsigned long max) {
    // strtoul would read an empty text as 0 and would wrap a negative number into a large positive
    // one, so both are refused first.
    if (text.empty() || text[0] == '-') return std::nullopt;
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure. The check of *end refuses trailing text, as in "12x".
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || value > max) return std::nullopt;
    return value;
}

// An object given on the command line, held until the device exists and AddObject can take it.
struct SeededObject {
    PF_BinObject record;
    SimBytes data;
};

// "TYPE:NAME[:VERSION[:SIZE]]"; the data is a pattern of SIZE bytes (default 1024).
std::optional<SeededObject> ParseObject(const std::string& spec) {
    std::vector<std::string> parts;
    std::istringstream in(spec);
    // A name cannot hold a colon, as each one starts a new part: "0x42:cfg:2" gives type 0x42,
    // name "cfg", version 2 and the default size.
    for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
    if (parts.size() < 2 || parts.size() > 4 || parts[1].empty() || parts[1].size() > 32)
        return std::nullopt;
    const auto type = ParseNumber(parts[0], 0xFF);
    // A part left out becomes a filled optional with the default, so the check below refuses only
    // parts that were given and did not parse. An empty version before a size, as in
    // "0x42:cfg::64", is refused too.
    const auto version = parts.size() > 2 ? ParseNumber(parts[2], 0xFFFFFFFFul) : 0ul;
    const auto size = parts.size() > 3 ? ParseNumber(parts[3], SimDevice::kMaxPlainSize) : 1024ul;
    if (!type || !version || !size) return std::nullopt;
    SeededObject object;
    object.record.Type = static_cast<uint8_t>(*type);
    object.record.SetName(parts[1]);
    object.record.ulVersion = static_cast<uint32_t>(*version);
    object.data = Pattern(*size, static_cast<uint8_t>(*type));
    return object;
}

// The object of a firmware package file, when the package checks out.
std::optional<SeededObject> ReadPackage(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // tellg gives -1 on failure. The upper limit, 64 MiB for the object plus 1 MiB, is checked
    // before the buffer is allocated.
    if (size < 0 || static_cast<uint64_t>(size) > SimDevice::kMaxPlainSize + (1u << 20))
        return std::nullopt;
    in.seekg(0);
    std::vector<uint8_t> package(static_cast<size_t>(size));
    if (!in.read(reinterpret_cast<char*>(package.data()), size)) return std::nullopt;
    // The check must come first: ReadPackageObject has no result to report a bad package with.
    if (!Nvx::Hw::IsFirmwarePackageValid(package)) return std::nullopt;
    Nvx::Hw::binary_object object;
    Nvx::Hw::ReadPackageObject(package, object);
    return SeededObject{object.ToWire(), SimBytes(object.data.begin(), object.data.end())};
}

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
    // The type doubles as the pattern's seed, so the three objects differ from their first byte
    // on.
    for (const auto& seed : seeds) {
        PF_BinObject record;
        record.Type = seed.type;
        record.SetName(seed.name);
        record.ulVersion = seed.version;
        device.AddObject(record, Pattern(seed.size, seed.type));
    }
}

void PrintObjects(const SimDevice& device) {
    // Objects() returns a copy, so the printing works on a snapshot while the simulator goes on.
    // The map lists the objects in number order.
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
    // A blank line does nothing and prints neither "ok" nor the help.
    if (!(in >> word)) return true;
    long a = 0, b = 0;
    SimFaultPlan& faults = sim.Faults();
    if (word == "quit") return false;
    // Each branch tests the word and reads its numbers in one condition. A known word with a
    // missing or unreadable number therefore matches no branch and ends at the help text, with
    // nothing queued.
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
        // Each token makes one byte: "stray 0A ff" queues 0A FF.
        while (in >> hex)
            bytes.push_back(static_cast<uint8_t>(std::strtoul(hex.c_str(), nullptr, 16)));
        faults.StrayBytes(bytes);
    } else if (word == "drop" && in >> a) {
        faults.DropRequests(static_cast<int>(a));
    } else if (word == "busy" && in >> a) {
        // The wait is optional: "busy 2 500" sends two busy frames that carry 500 ms, "busy 2"
        // sends two without a wait.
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
        // Zero passes here but not for sendblock; the command-line options make the same
        // difference.
        sim.SetLinkBlockSize(static_cast<uint16_t>(a));
    } else if (word == "sendblock" && in >> a && a > 0) {
        sim.SetSendBlockSize(static_cast<uint16_t>(a));
    } else if (word == "scan" && in >> a && a > 0 && a <= 0xFFFF) {
        // The low byte of the length is the pattern's seed, so "scan 300" stores 300 bytes that
        // begin with 0x2C.
        device.AddScan(Pattern(static_cast<size_t>(a), static_cast<uint8_t>(a)));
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
    // Reached only when a command was carried out, so a program that drives the console can tell
    // "ok" from the help text.
    Print("ok: " + line);
    return true;
}

}  // namespace

// Exit codes: 0 after a normal stop, 1 after an exception, 2 for a bad argument.
int main(int argc, char** argv) {
    std::string port;
    std::string hwid = "USB\\VID_10C4&PID_EA60";
    // -1 marks a block size that was not given; the simulator then keeps its own.
    long blockSize = -1, sendBlock = -1, lineRate = 921600;
    std::optional<std::string> name;
    std::optional<unsigned long> series, number;
    std::vector<SeededObject> objects;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that stands last without its value matches no branch and ends at the usage
        // text.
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
        } else if (arg == "--name" && hasValue && std::strlen(argv[i + 1]) <= 32) {
            name = argv[++i];
        } else if (arg == "--series" && hasValue && (series = ParseNumber(argv[i + 1], 0xFF))) {
            ++i;
        } else if (arg == "--number" && hasValue && (number = ParseNumber(argv[i + 1], 0xFFFFFF))) {
            ++i;
        } else if (arg == "--object" && hasValue) {
            auto object = ParseObject(argv[++i]);
            if (!object) {
                std::fprintf(stderr, "praxo-sim: not an object: %s\n", argv[i]);
                return 2;
            }
            objects.push_back(std::move(*object));
        } else if (arg == "--package" && hasValue) {
            auto object = ReadPackage(argv[++i]);
            if (!object) {
                std::fprintf(stderr, "praxo-sim: not a firmware package: %s\n", argv[i]);
                return 2;
            }
            objects.push_back(std::move(*object));
        } else {
            Usage();
            return 2;
        }
    }
    // Checked before anything is started. The later use of NormalizePortName relies on this and
    // takes its result without a test.
    if (!port.empty() && !platform::NormalizePortName(port)) {
        std::fprintf(stderr, "praxo-sim: not a port name: %s\n", port.c_str());
        return 2;
    }

    platform::Event stop(platform::Event::Mode::ManualReset);
    // Set up before the port link is made, so that Ctrl-C ends the loop below and the link is
    // removed, where the default action would kill the process and leave the link behind.
    platform::SetEventOnSignals(stop, {SIGINT, SIGTERM});
    // A write to a pipe whose reader has gone then fails with an error and does not end the
    // process before its clean-up.
    signal(SIGPIPE, SIG_IGN);

    try {
        // The order matters: the device keeps a reference to the simulator, and locals are
        // destroyed in reverse, so the simulator outlives it.
        PraxoSimulator sim;
        SimDevice device(sim);
        if (name || series || number) device.SetIdentity(name, series, number);
        if (objects.empty()) {
            SeedObjects(device);
        } else {
            for (const SeededObject& object : objects) device.AddObject(object.record, object.data);
        }
        // Identity, objects, rate and sizes are all in place before Start, so the first request
        // already meets the configured device.
        sim.SetLineRate(static_cast<uint32_t>(lineRate));
        sim.SetTrace(Print);
        if (blockSize >= 0) sim.SetLinkBlockSize(static_cast<uint16_t>(blockSize));
        if (sendBlock > 0) sim.SetSendBlockSize(static_cast<uint16_t>(sendBlock));
        sim.Start();
        if (!port.empty()) {
            port = *platform::NormalizePortName(port);
            // The link comes after Start, so a host that opens the port finds the simulator
            // running. "ready" follows last, as the sign that the port can be opened; its fields
            // are the port name, or "-" without one, and the terminal's path.
            platform::SetPortLink(port, sim.SlavePath(), hwid);
        }
        Print("ready " + (port.empty() ? std::string("-") : port) + " " + sim.SlavePath());

        std::string pending;
        bool stdinOpen = true;
        bool running = true;
        while (running) {
            // Index 0 is the stop event, index 1 standard input; None() keeps the second place
            // once input has ended. The 100 ms limit lets the loop reach the line check below even
            // when neither wakes it.
            const int woke =
                platform::WaitAny({stop, stdinOpen ? platform::Waitable(STDIN_FILENO, POLLIN)
                                                   : platform::Waitable::None()},
                                  std::chrono::milliseconds(100));
            if (woke == 0) break;
            if (woke == 1) {
                char buffer[512];
                const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
                if (n <= 0) {
                    // At end of input the descriptor stays readable, so waiting on it further
                    // would make the loop spin.
                    stdinOpen = false;  // keep running without a console
                } else {
                    pending.append(buffer, static_cast<size_t>(n));
                    // A read may end in the middle of a line or bring several. Whole lines run in
                    // order, and the rest waits in `pending` for the next read. After "quit" the
                    // lines behind it are not run.
                    for (size_t eol; running && (eol = pending.find('\n')) != std::string::npos;) {
                        running = RunCommand(sim, device, pending.substr(0, eol));
                        pending.erase(0, eol + 1);
                    }
                }
            }
            // With a zero timeout this only looks at the records and does not wait.
            if (sim.WaitUntil([](const SimRecords& r) { return r.lineClosed; },
                              std::chrono::milliseconds(0))) {
                Print("line closed");
                break;
            }
        }
        // "stopped" is printed last, so whoever reads it knows that the simulator has stopped and
        // the port link has been dealt with.
        sim.Stop();
        if (!port.empty()) platform::RemovePortLink(port);
        Print("stopped");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "praxo-sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
