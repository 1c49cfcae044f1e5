// Throughput of the frame codec on one core: building frames, parsing them,
// and the link's whole receive path (bytes in as the receive thread hands
// them over, frames out into the reply slot). Each figure is also given as a
// ratio to a 921600-baud line (11 bits a byte, about 84 KB/s) and to a plain
// copy of the same bytes measured in the same run.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "device_link/Frame.h"
#include "device_link/Praxo.h"

namespace {

constexpr double kLineBytesPerSecond = 921600.0 / 11;

// This thread's CPU time in seconds.
double ThreadCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Bytes per CPU second of memcpy over frame-sized blocks on this machine, now.
double CopyBytesPerSecond() {
    static const double rate = [] {
        std::vector<uint8_t> from(4096, 0x5A), to(4096);
        const double start = ThreadCpuSeconds();
        uint64_t copied = 0;
        while (ThreadCpuSeconds() - start < 0.2) {
            for (int i = 0; i < 1000; ++i) {
                std::memcpy(to.data(), from.data(), to.size());
                benchmark::ClobberMemory();
            }
            copied += 1000 * to.size();
        }
        return double(copied) / (ThreadCpuSeconds() - start);
    }();
    return rate;
}

// Reports the payload bytes handled per CPU second of the loop that began at
// cpuStart, as they are and relative to the line and to memcpy.
void Report(benchmark::State& state, int64_t payloadBytes, double cpuStart) {
    const double seconds = ThreadCpuSeconds() - cpuStart;
    const int64_t total = static_cast<int64_t>(state.iterations()) * payloadBytes;
    state.SetBytesProcessed(total);
    if (seconds <= 0) return;
    state.counters["of_line"] = double(total) / seconds / kLineBytesPerSecond;
    state.counters["of_memcpy"] = double(total) / seconds / CopyBytesPerSecond();
}

// The CPU time at the start of a benchmark's loop, with the baseline measured before it.
double LoopStart() {
    CopyBytesPerSecond();
    return ThreadCpuSeconds();
}

std::vector<uint8_t> RandomPayload(size_t size) {
    std::mt19937 random(static_cast<uint32_t>(size));
    std::vector<uint8_t> data(size);
    for (auto& b : data) b = static_cast<uint8_t>(random());
    return data;
}

// Random payloads, or the worst case where every byte needs stuffing.
std::vector<uint8_t> Payload(const benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    return state.range(1) ? std::vector<uint8_t>(size, kFrameStart) : RandomPayload(size);
}

std::vector<uint8_t> BuiltFrame(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame(FrameBufferSize(kMaxLongPayload));
    frame.resize(static_cast<size_t>(BuildFrame(frame, payload.data(), 0, PF_FRAME_DATA,
                                                static_cast<uint16_t>(payload.size()))));
    return frame;
}

void BM_BuildFrame(benchmark::State& state) {
    const auto payload = Payload(state);
    std::vector<uint8_t> out(FrameBufferSize(kMaxLongPayload));
    const double start = LoopStart();
    for (auto _ : state) {
        benchmark::DoNotOptimize(BuildFrame(out, payload.data(), 0, PF_FRAME_DATA,
                                            static_cast<uint16_t>(payload.size())));
        benchmark::ClobberMemory();
    }
    Report(state, static_cast<int64_t>(payload.size()), start);
}

void BM_ParseFrame(benchmark::State& state) {
    const auto frame = BuiltFrame(Payload(state));
    FrameReceiver receiver(kMaxLongPayload);
    const double start = LoopStart();
    for (auto _ : state) {
        // As the link feeds it: the whole chunk, stopping only where a step is reported.
        FrameReceiver::Step last{};
        for (size_t fed = 0; fed < frame.size();)
            fed += receiver.FeedSome(frame.data() + fed, frame.size() - fed, &last);
        if (last != FrameReceiver::Step::Good) state.SkipWithError("frame did not parse");
        benchmark::DoNotOptimize(receiver.Payload());
    }
    Report(state, state.range(0), start);
}

void BM_LinkReceivePath(benchmark::State& state) {
    const auto frame = BuiltFrame(Payload(state));
    C_PRAXO link(4096, 4096);
    link.Reset(true);  // no port attached: nothing is written, bytes are parsed as from the line
    const auto outside = [](uint8_t) {};
    const double start = LoopStart();
    for (auto _ : state) {
        // As the receive thread hands over what one read of the line gave.
        link.OnBytes(frame.data(), frame.size(), outside);
        if (link.PollReply() != PF_FRAME_DATA) state.SkipWithError("frame did not arrive");
    }
    Report(state, state.range(0), start);
}

// Arguments: payload size, and 1 for a payload of start bytes only.
void Sizes(benchmark::internal::Benchmark* b) {
    for (int size : {16, 255, 1024, 4000, 4096}) b->Args({size, 0});
    b->Args({4096, 1});
}

BENCHMARK(BM_BuildFrame)->Apply(Sizes);
BENCHMARK(BM_ParseFrame)->Apply(Sizes);
BENCHMARK(BM_LinkReceivePath)->Apply(Sizes);

}  // namespace
