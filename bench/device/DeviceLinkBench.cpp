// Objects through the device link to and from the simulated device at the
// real line rate: 921600 baud with 11 bits a byte (start, 8 data, 2 stop).
// Each figure is a ratio to that line rate, measured by the link's own
// timing, and the host's CPU per MiB (every thread but the simulator's) is
// given beside it, also as a share of the time the line needs for a MiB.
//
// Writes: data that does not compress (it travels as it is), a synthetic
// code-like object, and a real boot loader image padded with 0xFF as flash
// images are (both deflated and enciphered, so their plain bytes may pass
// faster than the line). Reads: the device sends a stored object back as it
// is, so one random and one real image are read.
//
// Idle: the port open and nothing said for 30 s (KELM_BENCH_IDLE_SECONDS
// changes it); the host's threads should sleep, so the figure is how often
// they were woken per second.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <thread>

#include "bench/device/HostThreads.h"
#include "device_link/ObjectKeys.h"
#include "device_link/PraxoLibrary.h"
#include "platform/testing/TestSandbox.h"
#include "tools/praxo-sim/FirmwareLikeData.h"
#include "tools/praxo-sim/SimDevice.h"

namespace {

constexpr uint32_t kBaud = 921600;
constexpr uint32_t kBitsPerByte = 11;
constexpr double kLineBytesPerSecond = double(kBaud) / kBitsPerByte;
constexpr uint32_t kObjectSize = 1u << 20;
constexpr double kMiB = 1024.0 * 1024.0;

// An ARM boot loader from a Debian package (u-boot-qemu), as a device's flash holds it.
constexpr const char* kRealImagePath = "/usr/lib/u-boot/qemu_arm/u-boot.bin";

std::vector<uint8_t> RandomBytes(size_t size) {
    std::mt19937 random(7);
    std::vector<uint8_t> data(size);
    for (auto& b : data) b = static_cast<uint8_t>(random());
    return data;
}

// The real image padded with erased flash (0xFF) to the object size; empty
// when the package is not installed.
std::vector<uint8_t> RealImage(size_t size) {
    std::ifstream in(kRealImagePath, std::ios::binary);
    if (!in) return {};
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    if (data.size() > size) data.resize(size);
    data.resize(size, 0xFF);
    return data;
}

// The simulated device on a paced line and the library opened on it.
class LinkOnSimulator {
public:
    LinkOnSimulator() {
        SetObjectKeys(ObjectKeySettings::Shipped());
        sim_.SetLineRate(kBaud, kBitsPerByte);
        sim_.Start();
        hostThreads_.emplace();  // from here on only the host's threads count
        PraxoLibStartup(nullptr, kPraxoAttach, nullptr);
        table_ = PF_GetEntryPoint();
        opened_ = table_->PF_Init(static_cast<int>(kBaud), sim_.SlavePath().c_str(), nullptr,
                                  nullptr, nullptr, nullptr);
    }
    ~LinkOnSimulator() {
        table_->PF_CloseNow();
        sim_.Stop();
    }

    bool Opened() const { return opened_; }
    const PF_EntryPoint& Table() const { return *table_; }
    SimDevice& Device() { return device_; }
    double HostCpuSeconds() const { return hostThreads_->CpuSeconds(); }
    uint64_t HostSwitches() const { return hostThreads_->Switches(); }

private:
    // The port's lock lives in the runtime folder: a private one.
    platform::testing::TestSandbox sandbox_{"kelm-bench",
                                            platform::testing::TestSandbox::UserFolders::Inside};
    PraxoSimulator sim_;
    SimDevice device_{sim_};
    std::optional<bench::HostThreads> hostThreads_;
    const PF_EntryPoint* table_ = nullptr;
    bool opened_ = false;
};

// Seconds of wall and host CPU time that `transfer` took over all iterations.
struct Cost {
    double seconds = 0;
    double cpuSeconds = 0;
};

template <typename Transfer>
bool Measure(benchmark::State& state, LinkOnSimulator& link, Cost& cost, Transfer transfer) {
    for (auto _ : state) {
        const double cpuBefore = link.HostCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        if (!transfer()) {
            state.SkipWithError("transfer failed");
            return false;
        }
        cost.seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cost.cpuSeconds += link.HostCpuSeconds() - cpuBefore;
    }
    return cost.seconds > 0;
}

void Report(benchmark::State& state, const Cost& cost, size_t plainBytes, size_t wireBytes) {
    const double iterations = double(state.iterations());
    const double plainRate = double(plainBytes) * iterations / cost.seconds;
    state.counters["plain_of_line"] = plainRate / kLineBytesPerSecond;
    state.counters["travelled_of_line"] =
        double(wireBytes) * iterations / cost.seconds / kLineBytesPerSecond;
    state.counters["travelled_bytes"] = double(wireBytes);
    // CPU per MiB of the object's plain bytes, and as a share of the line's time for a MiB.
    const double cpuPerMiB = cost.cpuSeconds / (double(plainBytes) * iterations / kMiB);
    state.counters["host_cpu_ms_per_MiB"] = cpuPerMiB * 1000;
    state.counters["host_cpu_of_line_time"] = cpuPerMiB / (kMiB / kLineBytesPerSecond);
}

void WriteObject(benchmark::State& state, const std::vector<uint8_t>& data, uint8_t type,
                 uint32_t flags) {
    if (data.empty()) {
        state.SkipWithError((std::string("no image at ") + kRealImagePath).c_str());
        return;
    }
    LinkOnSimulator link;
    if (!link.Opened()) {
        state.SkipWithError("cannot open the simulator's port");
        return;
    }
    uint32_t travelled = 0;
    Cost cost;
    // The whole write counts: link query, record, blocks with their
    // acknowledgements, and the device's final answer.
    const bool measured = Measure(state, link, cost, [&] {
        PF_BinObject record;
        record.Type = type;
        record.SetName("bench");
        record.ulSize = record.ulUncompressedSize = static_cast<uint32_t>(data.size());
        record.ulFlags = flags;
        if (link.Table().PF_WriteObject(&record, data.data()) != 0) return false;
        travelled = record.ulSize;
        return true;
    });
    if (measured) Report(state, cost, data.size(), travelled);
}

void ReadObject(benchmark::State& state, const std::vector<uint8_t>& data) {
    if (data.empty()) {
        state.SkipWithError((std::string("no image at ") + kRealImagePath).c_str());
        return;
    }
    LinkOnSimulator link;
    if (!link.Opened()) {
        state.SkipWithError("cannot open the simulator's port");
        return;
    }
    PF_BinObject stored;
    stored.Type = 0x01;
    stored.SetName("bench");
    const uint16_t number = link.Device().AddObject(stored, data);
    Cost cost;
    // The whole read counts: the request, the record, and every block with its acknowledgement.
    const bool measured = Measure(state, link, cost, [&] {
        std::vector<uint8_t> read;
        return PF_ReadObjectToVector(number, &read) && read == data;
    });
    if (measured) Report(state, cost, data.size(), data.size());
}

void BM_WriteIncompressibleObject(benchmark::State& state) {
    static const auto data = RandomBytes(kObjectSize);
    WriteObject(state, data, 0x01, 0);
}

void BM_WriteFirmwareLikeObject(benchmark::State& state) {
    static const auto data = FirmwareLikeData(kObjectSize);
    WriteObject(state, data, 0xE3, PF_BinObject::kFlagCompressed | PF_BinObject::kFlagEnciphered);
}

void BM_WriteRealFirmwareImage(benchmark::State& state) {
    static const auto data = RealImage(kObjectSize);
    WriteObject(state, data, 0xE3, PF_BinObject::kFlagCompressed | PF_BinObject::kFlagEnciphered);
}

void BM_ReadIncompressibleObject(benchmark::State& state) {
    static const auto data = RandomBytes(kObjectSize);
    ReadObject(state, data);
}

void BM_ReadRealFirmwareImage(benchmark::State& state) {
    static const auto data = RealImage(kObjectSize);
    ReadObject(state, data);
}

void BM_IdleWithPortOpen(benchmark::State& state) {
    const char* text = std::getenv("KELM_BENCH_IDLE_SECONDS");
    const int seconds = text ? std::max(1, std::atoi(text)) : 30;
    LinkOnSimulator link;
    if (!link.Opened()) {
        state.SkipWithError("cannot open the simulator's port");
        return;
    }
    // Let the open settle (its own exchanges are not idle time).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (auto _ : state) {
        const uint64_t before = link.HostSwitches();
        const double cpuBefore = link.HostCpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        state.counters["wakeups_per_s"] = double(link.HostSwitches() - before) / seconds;
        state.counters["host_cpu_ms_per_s"] = (link.HostCpuSeconds() - cpuBefore) * 1000 / seconds;
    }
}

BENCHMARK(BM_WriteIncompressibleObject)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_WriteFirmwareLikeObject)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_WriteRealFirmwareImage)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ReadIncompressibleObject)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ReadRealFirmwareImage)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_IdleWithPortOpen)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
