// agent_bench: AgentZUV measured as the process it is, with one simulated
// device attached as COM5 on a line paced at the real rate (921600 baud, 11
// bits a byte) and the fake update server on 127.0.0.1 offering it a 1 MiB
// firmware-like object:
//   ready    from the start of the program (fork/exec) until its command pipe
//            answers "<getalldevinfo/>"; one unmeasured start first (it makes
//            the data folder and the database), then several measured ones.
//   idle     nothing happening for a window: the agent's wake-ups per second
//            (context switches summed over its threads) and its CPU time.
//   memory   VmRSS and VmHWM after the start and after the update, with
//            RssAnon, the part that is not mapped files (shared libraries).
//   update   "updatefw" of the device: from the command to the end notice of
//            the update, as a ratio to the time the device link alone needs to
//            write the same object at the same line rate (measured, in this
//            process, before the agent runs), and to the line time of the
//            bytes that travelled (computed from the rate).
// Prints one table; it judges nothing. ./run bench runs it with the defaults.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/agent/LinkWriteTime.h"
#include "bench/agent/ProcessProbe.h"
#include "device_link/Records.h"
#include "tools/agent-harness/AgentHarness.h"

namespace {

using Clock = std::chrono::steady_clock;
using kelm::harness::Ms;

constexpr uint32_t kBaud = 921600;
constexpr uint32_t kBitsPerByte = 11;
constexpr size_t kFirmwareSize = 1u << 20;
constexpr uint32_t kDeviceNumber = 42;
constexpr char kPort[] = "COM5";
constexpr char kDeviceId[] = "5";
// Nothing is measured until the start-up pass is over and this has passed too.
constexpr Ms kSettle{1000};

struct Options {
    int readyRuns = 10;
    int idleSeconds = 30;
    // The agent's waits for a restarting device are made for real devices
    // (5 s); the simulated device restarts in 200 ms, so by default the agent
    // waits that long, and the update's figure shows the agent's own cost.
    std::string agentTiming = "settle=200";
};

void Usage(FILE* to) {
    std::fprintf(to,
                 "usage: agent_bench [--ready-runs=N] [--idle-seconds=S] [--agent-timing=PAIRS]\n"
                 "  --ready-runs=N       measured starts (default 10)\n"
                 "  --idle-seconds=S     the idle window (default 30)\n"
                 "  --agent-timing=PAIRS the agent's KELM_AGENT_TIMING (default \"settle=200\",\n"
                 "                       the simulator's restart time; empty: the real-device waits)\n");
}

std::optional<int> PositiveNumber(const std::string& text) {
    try {
        size_t used = 0;
        const int value = std::stoi(text, &used);
        if (used == text.size() && value > 0) return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<Options> ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&](const std::string& name) -> std::optional<std::string> {
            if (arg.rfind(name + "=", 0) != 0) return std::nullopt;
            return arg.substr(name.size() + 1);
        };
        if (const auto runs = value("--ready-runs")) {
            const auto number = PositiveNumber(*runs);
            if (!number) return std::nullopt;
            options.readyRuns = *number;
        } else if (const auto seconds = value("--idle-seconds")) {
            const auto number = PositiveNumber(*seconds);
            if (!number) return std::nullopt;
            options.idleSeconds = *number;
        } else if (const auto timing = value("--agent-timing")) {
            options.agentTiming = *timing;
        } else {
            return std::nullopt;
        }
    }
    return options;
}

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

struct Spread {
    double min = 0, median = 0, max = 0;
};

Spread SpreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {values.front(), median, values.back()};
}

std::string LoadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::string Megabytes(std::optional<uint64_t> kb) {
    if (!kb) return "?";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", double(*kb) / 1024.0);
    return text;
}

// RssAnon is the process's own part of VmRSS; the rest is mapped files,
// mostly shared libraries whose pages other processes share.
struct Memory {
    std::optional<uint64_t> rssKb, hwmKb, anonKb;
};

Memory MemoryOf(const agent_bench::ProcessProbe& probe) {
    return {probe.StatusKb("VmRSS"), probe.StatusKb("VmHWM"), probe.StatusKb("RssAnon")};
}

void PrintMemory(const char* label, const Memory& memory) {
    std::printf("%-48s %s / %s (%s)\n", label, Megabytes(memory.rssKb).c_str(),
                Megabytes(memory.hwmKb).c_str(), Megabytes(memory.anonKb).c_str());
}

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "agent_bench: %s\n", what.c_str());
    std::exit(1);
}

std::vector<std::string> TaskEnd(const std::string& task) {
    return {"<taskprocess id=\"" + std::string(kDeviceId) + "\"", "taskname=\"" + task + "\"",
            "phase=\"end\""};
}

const std::vector<std::string> kCheckEnd = {
    "<hasfwupdate id=\"" + std::string(kDeviceId) + "\"", "phase=\"end\""};

// Starts the agent and waits until its start-up pass (device read and
// update check) is over; the seconds until the command pipe answered
// "<getalldevinfo/>". The harness tries the pipe every 2 ms until it answers,
// so the figure is late by at most that and one exchange.
double StartAgent(kelm::harness::AgentHarness& harness) {
    const size_t from = harness.Received().size();
    const auto start = Clock::now();
    if (!harness.StartAgent()) Fail("the agent did not start: " + harness.Error());
    const auto list = harness.Command("<getalldevinfo/>");
    const auto answered = Clock::now();
    if (list.call != platform::PipeCall::Reply || list.reply.rfind("<result>", 0) != 0)
        Fail("the agent did not answer \"<getalldevinfo/>\"");
    if (harness.WaitForNotice(kCheckEnd, from) < 0)
        Fail("the start-up pass did not read and check the device");
    return Seconds(answered - start);
}

void StopAgent(kelm::harness::AgentHarness& harness) {
    const auto status = harness.StopAgent();
    if (status != 0)
        Fail("the agent did not end cleanly after \"quit\" (" +
             (status ? std::to_string(*status) : std::string("killed")) + ")");
}

struct IdleFigures {
    double wakeupsPerSecond = 0;
    double cpuMsPerSecond = 0;
    size_t threads = 0;
    // The threads that woke, most first: "name (tid): count".
    std::vector<std::pair<uint64_t, std::string>> busiest;
};

IdleFigures MeasureIdle(const agent_bench::ProcessProbe& probe, int seconds) {
    const auto before = probe.Threads();
    const auto cpuBefore = probe.CpuSeconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto after = probe.Threads();
    const auto cpuAfter = probe.CpuSeconds();
    const double window = Seconds(Clock::now() - start);
    if (!cpuBefore || !cpuAfter) Fail("the agent ended while idle");

    IdleFigures figures;
    figures.threads = after.size();
    uint64_t total = 0;
    for (const auto& [tid, thread] : after) {
        const uint64_t woken = agent_bench::SwitchesBetween(before, after, tid);
        total += woken;
        if (woken > 0)
            figures.busiest.emplace_back(woken,
                                         thread.name + " (" + std::to_string(tid) + ")");
    }
    std::sort(figures.busiest.rbegin(), figures.busiest.rend());
    figures.wakeupsPerSecond = double(total) / window;
    figures.cpuMsPerSecond = (*cpuAfter - *cpuBefore) * 1000 / window;
    return figures;
}

struct UpdateFigures {
    double downloadSeconds = 0;  // command to the download's end notice
    double wholeSeconds = 0;     // command to the update's end notice
    size_t travelledBytes = 0;
};

UpdateFigures MeasureUpdate(kelm::harness::AgentHarness& harness,
                            kelm::harness::SimulatedDevice& device,
                            const std::vector<uint8_t>& firmware) {
    UpdateFigures figures;
    const size_t from = harness.Received().size();
    const auto start = Clock::now();
    if (!harness.Command("<updatefw id=\"" + std::string(kDeviceId) + "\" />").Replied("<ok/>"))
        Fail("\"updatefw\" was not accepted");
    if (harness.WaitForNotice(TaskEnd("downloadfw"), from) < 0)
        Fail("the download did not end");
    figures.downloadSeconds = Seconds(Clock::now() - start);
    const int end = harness.WaitForNotice(TaskEnd("updatefw"), from);
    figures.wholeSeconds = Seconds(Clock::now() - start);
    if (end < 0) Fail("the update did not end");
    const std::string notice = harness.Received()[static_cast<size_t>(end)];
    if (notice.find("msgtype=\"0\"") == std::string::npos) Fail("the update failed: " + notice);
    if (device.ObjectVersion("main") != 2u || device.ObjectData("main") != firmware)
        Fail("the device does not hold the new firmware");
    figures.travelledBytes = device.Device().ObjectNamed("main")->stored.size();
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--help") {
        Usage(stdout);
        return 0;
    }
    const auto parsed = ParseOptions(argc, argv);
    if (!parsed) {
        Usage(stderr);
        return 2;
    }
    const Options options = *parsed;
    if (kelm::harness::AgentHarness::BuiltAgentPath().empty()) Fail("AgentZUV is not built");
    const std::string loadAtStart = LoadAverage();

    const auto firmware = FirmwareLikeData(kFirmwareSize);
    const uint32_t flags = PF_BinObject::kFlagCompressed | PF_BinObject::kFlagEnciphered;
    constexpr uint8_t kType = 2;
    constexpr uint32_t kVersion = 2;

    // The link alone first, while no agent competes for the machine.
    const auto link =
        agent_bench::TimeLinkWrite(firmware, kType, "main", kVersion, flags, kBaud, kBitsPerByte);
    if (!link.ok) Fail("the link's own write: " + link.error);

    kelm::harness::HarnessSettings settings;
    settings.sandboxPrefix = "kelm-agent-bench";
    settings.agentTiming = options.agentTiming;
    settings.noticeLimit = Ms(300000);
    kelm::harness::AgentHarness harness(settings);
    if (!harness.Ready()) Fail(harness.Error());
    auto& device = harness.AddDevice(kDeviceNumber);
    device.Sim().SetLineRate(kBaud, kBitsPerByte);
    harness.Server().Offer(device.Uin(), {{kelm::harness::FirmwareObject("main", kType, kVersion,
                                                                          firmware, flags),
                                           11}});
    device.Plug(kPort);

    StartAgent(harness);  // not counted: it makes the data folder and the database
    StopAgent(harness);
    std::vector<double> ready;
    for (int run = 0; run < options.readyRuns; ++run) {
        ready.push_back(StartAgent(harness));
        StopAgent(harness);
    }

    StartAgent(harness);
    std::this_thread::sleep_for(kSettle);
    const agent_bench::ProcessProbe probe(harness.AgentPid());
    const Memory started = MemoryOf(probe);
    const IdleFigures idle = MeasureIdle(probe, options.idleSeconds);
    const UpdateFigures update = MeasureUpdate(harness, device, firmware);
    const Memory updated = MemoryOf(probe);
    StopAgent(harness);

    const Spread readySpread = SpreadOf(ready);
    const double lineTime = double(update.travelledBytes) * kBitsPerByte / kBaud;
    std::printf("agent_bench: AgentZUV with one simulated device at %u baud (%u bits a byte)\n",
                kBaud, kBitsPerByte);
    std::printf("machine: %ld processors, load average %s at the start, %s at the end\n",
                ::sysconf(_SC_NPROCESSORS_ONLN), loadAtStart.c_str(), LoadAverage().c_str());
    std::printf("agent timing: \"%s\"\n\n", options.agentTiming.c_str());
    std::printf("%-48s %s\n", "figure", "value");
    std::printf("%-48s %.1f / %.1f / %.1f ms (%d runs)\n",
                "ready: start to \"<getalldevinfo/>\" min/med/max", readySpread.min * 1000,
                readySpread.median * 1000, readySpread.max * 1000, options.readyRuns);
    std::printf("%-48s %.2f /s over %d s (%zu threads)\n", "idle: wake-ups", idle.wakeupsPerSecond,
                options.idleSeconds, idle.threads);
    for (size_t i = 0; i < idle.busiest.size() && i < 5; ++i)
        std::printf("%-48s %s: %llu\n", "  woken thread", idle.busiest[i].second.c_str(),
                    static_cast<unsigned long long>(idle.busiest[i].first));
    std::printf("%-48s %.3f ms/s\n", "idle: CPU (utime+stime)", idle.cpuMsPerSecond);
    PrintMemory("memory after start: VmRSS / VmHWM (RssAnon)", started);
    PrintMemory("memory after update: VmRSS / VmHWM (RssAnon)", updated);
    std::printf("%-48s %.2f s (download %.2f s)\n", "update: \"updatefw\" to its end notice",
                update.wholeSeconds, update.downloadSeconds);
    std::printf("%-48s %.2f s (%zu of %zu bytes travelled)\n", "link alone: the same write",
                link.seconds, link.travelledBytes, firmware.size());
    std::printf("%-48s %.2f s\n", "line time of the travelled bytes", lineTime);
    std::printf("%-48s %.2f\n", "update / link alone", update.wholeSeconds / link.seconds);
    std::printf("%-48s %.2f\n", "update / line time", update.wholeSeconds / lineTime);
    return 0;
}
