// The firmware store at the size offline preparation and firmware caching give
// it: a few hundred objects of a few hundred KiB each, stored, found, read and
// expired on a real SQLite file.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <random>

#include "foundation/TextUtils.h"
#include "platform/testing/TestSandbox.h"
#include "update/store/FirmwareLocalStore.h"

namespace {

using Zuv::Service::CFirmwareLocalStore;
using Zuv::Service::CLocalFirmwareDB;

constexpr std::uint32_t kObjects = 300;
constexpr std::size_t kObjectSize = 256 * 1024;

class BenchTiming final : public Zuv::Service::StoreTiming {
public:
    std::chrono::system_clock::time_point Now() const override {
        return std::chrono::system_clock::time_point(std::chrono::hours(hour.load()));
    }
    std::atomic<std::int64_t> hour{490'000};
};

std::vector<unsigned char> ObjectBytes(std::uint32_t id) {
    std::vector<unsigned char> bytes(kObjectSize);
    std::mt19937 random(id);
    for (auto& b : bytes) b = static_cast<unsigned char>(random());
    return bytes;
}

// A store in a fresh folder, removed again at the end.
class BenchStore {
public:
    BenchStore() {
        db_ = std::make_unique<CLocalFirmwareDB>(
            ZR480::Utilities::FromUtf8((sandbox_.Path() / "zuv1.bin").string()), nullptr);
        store_ = std::make_unique<CFirmwareLocalStore>(db_.get(), 24, nullptr, timing);
    }
    void Fill() {
        for (std::uint32_t id = 1; id <= kObjects; ++id)
            store_->StoreBinaryObject(id, ObjectBytes(id));
    }
    CFirmwareLocalStore& Store() { return *store_; }
    CLocalFirmwareDB& Db() { return *db_; }

    BenchTiming timing;

private:
    platform::testing::TestSandbox sandbox_{"kelm-store-bench"};
    std::unique_ptr<CLocalFirmwareDB> db_;
    std::unique_ptr<CFirmwareLocalStore> store_;
};

void BM_StoreObjects(benchmark::State& state) {
    std::vector<std::vector<unsigned char>> objects;
    for (std::uint32_t id = 1; id <= kObjects; ++id) objects.push_back(ObjectBytes(id));
    for (auto _ : state) {
        state.PauseTiming();
        auto store = std::make_unique<BenchStore>();
        state.ResumeTiming();
        for (std::uint32_t id = 1; id <= kObjects; ++id)
            store->Store().StoreBinaryObject(id, objects[id - 1]);
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kObjects);
    state.SetBytesProcessed(state.iterations() * kObjects * kObjectSize);
}
BENCHMARK(BM_StoreObjects)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FindObject(benchmark::State& state) {
    BenchStore store;
    store.Fill();
    std::uint32_t id = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.Db().FindBinaryObject(id % kObjects + 1));
        ++id;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindObject)->Unit(benchmark::kMicrosecond);

// A fresh object read back: its bytes decoded and its age restarted.
void BM_GetObject(benchmark::State& state) {
    BenchStore store;
    store.Fill();
    std::vector<unsigned char> bytes;
    std::uint32_t id = 0;
    for (auto _ : state) {
        if (!store.Store().GetBinaryObject(id % kObjects + 1, bytes))
            state.SkipWithError("object not found");
        ++id;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kObjectSize);
}
BENCHMARK(BM_GetObject)->Unit(benchmark::kMillisecond);

// The hourly pass over a full store in which nothing has expired.
void BM_ClearNothingExpired(benchmark::State& state) {
    BenchStore store;
    store.Fill();
    for (auto _ : state) {
        if (!store.Store().Clear(24)) state.SkipWithError("clear failed");
    }
}
BENCHMARK(BM_ClearNothingExpired)->Unit(benchmark::kMillisecond);

// The pass that finds every object expired and removes them all.
void BM_ClearAllExpired(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto store = std::make_unique<BenchStore>();
        store->Fill();
        store->timing.hour += 24;
        state.ResumeTiming();
        if (!store->Store().Clear(24)) state.SkipWithError("clear failed");
        state.PauseTiming();
        if (store->Db().FindBinaryObject(1) != 0) state.SkipWithError("objects left");
        store.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ClearAllExpired)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
