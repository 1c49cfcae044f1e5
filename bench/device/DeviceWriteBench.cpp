// Writes a 1 MiB object to the simulated device through the library's entry
// table while the simulator holds the line to 921600 baud with 11 bits a
// byte (start, 8 data, 2 stop), and reports how much of the line's rate the
// object's bytes get: once for data that does not compress (it travels as
// it is) and once for a well-compressible firmware-like object (deflated and
// enciphered, so its plain bytes may pass faster than the line).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "device_link/ObjectKeys.h"
#include "device_link/PraxoLibrary.h"
#include "tools/praxo-sim/SimDevice.h"

namespace {

constexpr uint32_t kBaud = 921600;
constexpr uint32_t kBitsPerByte = 11;
constexpr double kLineBytesPerSecond = double(kBaud) / kBitsPerByte;
constexpr uint32_t kObjectSize = 1u << 20;

std::vector<uint8_t> RandomBytes(size_t size) {
    std::mt19937 random(7);
    std::vector<uint8_t> data(size);
    for (auto& b : data) b = static_cast<uint8_t>(random());
    return data;
}

// Code-like content: short repeated instruction patterns with varying operands.
std::vector<uint8_t> FirmwareLike(size_t size) {
    std::mt19937 random(11);
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; i += 4) {
        const uint32_t word = 0xE5900000u | ((random() % 16) << 12) | (random() % 64);
        for (size_t k = 0; k < 4 && i + k < size; ++k)
            data[i + k] = static_cast<uint8_t>(word >> (8 * k));
    }
    return data;
}

void WriteObject(benchmark::State& state, const std::vector<uint8_t>& data, uint8_t type,
                 uint32_t flags) {
    const auto runtimeDir =
        std::filesystem::temp_directory_path() / ("kelm-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(runtimeDir);
    ::setenv("KELM_RUNTIME_DIR", runtimeDir.c_str(), 1);
    SetObjectKeys(ObjectKeySettings::Shipped());

    PraxoSimulator sim;
    SimDevice device(sim);
    sim.SetLineRate(kBaud, kBitsPerByte);
    sim.Start();
    PraxoLibStartup(nullptr, kPraxoAttach, nullptr);
    const PF_EntryPoint* table = PF_GetEntryPoint();
    if (!table->PF_Init(static_cast<int>(kBaud), sim.SlavePath().c_str(), nullptr, nullptr, nullptr,
                        nullptr)) {
        state.SkipWithError("cannot open the simulator's port");
        return;
    }
    uint32_t travelled = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        PF_BinObject record;
        record.Type = type;
        record.SetName("bench");
        record.ulSize = record.ulUncompressedSize = static_cast<uint32_t>(data.size());
        record.ulFlags = flags;
        if (table->PF_WriteObject(&record, data.data()) != 0) {
            state.SkipWithError("write failed");
            break;
        }
        travelled = record.ulSize;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    table->PF_CloseNow();
    sim.Stop();
    std::filesystem::remove_all(runtimeDir);

    if (seconds <= 0) return;
    // The rates are per second of the whole write: link query, record,
    // blocks with their acknowledgements, and the device's final answer.
    const double plainRate = double(data.size()) * double(state.iterations()) / seconds;
    const double wireRate = double(travelled) * double(state.iterations()) / seconds;
    state.counters["plain_bytes_per_s"] = plainRate;
    state.counters["plain_of_line"] = plainRate / kLineBytesPerSecond;
    state.counters["travelled_bytes"] = travelled;
    state.counters["travelled_of_line"] = wireRate / kLineBytesPerSecond;
}

void BM_WriteIncompressibleObject(benchmark::State& state) {
    static const auto data = RandomBytes(kObjectSize);
    WriteObject(state, data, 0x01, 0);
}

void BM_WriteFirmwareLikeObject(benchmark::State& state) {
    static const auto data = FirmwareLike(kObjectSize);
    WriteObject(state, data, 0xE3, PF_BinObject::kFlagCompressed | PF_BinObject::kFlagEnciphered);
}

BENCHMARK(BM_WriteIncompressibleObject)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_WriteFirmwareLikeObject)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
