// Throughput of the frame codec on one core, to compare with a 921600-baud
// line (about 92 KB/s): building frames, parsing them byte by byte, and the
// link's whole receive path (parser, reply slot and its lock).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "device_link/Frame.h"
#include "device_link/Praxo.h"

namespace {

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
    for (auto _ : state) {
        benchmark::DoNotOptimize(BuildFrame(out, payload.data(), 0, PF_FRAME_DATA,
                                            static_cast<uint16_t>(payload.size())));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(payload.size()));
}

void BM_ParseFrame(benchmark::State& state) {
    const auto frame = BuiltFrame(Payload(state));
    FrameReceiver receiver(kMaxLongPayload);
    for (auto _ : state) {
        FrameReceiver::Step last{};
        for (uint8_t b : frame) last = receiver.Feed(b);
        if (last != FrameReceiver::Step::Good) state.SkipWithError("frame did not parse");
        benchmark::DoNotOptimize(receiver.Payload());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_LinkReceivePath(benchmark::State& state) {
    const auto frame = BuiltFrame(Payload(state));
    C_PRAXO link(4096, 4096);
    link.Reset(true);  // no port attached: nothing is written, bytes are parsed as from the line
    for (auto _ : state) {
        for (uint8_t b : frame) benchmark::DoNotOptimize(link.OnByte(b));
        if (link.PollReply() != PF_FRAME_DATA) state.SkipWithError("frame did not arrive");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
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
