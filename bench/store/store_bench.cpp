// The firmware store at the size offline preparation and firmware caching give
// it: a few hundred objects of a few hundred KiB each (a thousand for the
// finds), stored, found, read and expired on a real SQLite file. Stores are
// also given as a ratio to writing the same hex text to a plain file and
// syncing it, finds as a ratio to a look-up of a row by its row id, both
// measured in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>

#include "foundation/HexUtils.h"
#include "foundation/TextUtils.h"
#include "platform/testing/TestSandbox.h"
#include "update/store/FirmwareLocalStore.h"

namespace {

using Zuv::Service::CFirmwareLocalStore;
using Zuv::Service::CLocalFirmwareDB;

constexpr std::uint32_t kObjects = 300;
constexpr std::uint32_t kFindObjects = 1000;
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
    void Fill(std::uint32_t count = kObjects) {
        for (std::uint32_t id = 1; id <= count; ++id)
            store_->StoreBinaryObject(id, ObjectBytes(id));
    }
    const std::filesystem::path& Folder() const { return sandbox_.Path(); }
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

// One store of kFindObjects objects shared by the find benchmarks.
BenchStore& FindStore() {
    // Destroyed at exit, which removes its folder.
    static const std::unique_ptr<BenchStore> store = [] {
        auto made = std::make_unique<BenchStore>();
        made->Fill(kFindObjects);
        return made;
    }();
    return *store;
}

// This thread's CPU time in seconds, the time base of the finds.
double ThreadCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// CPU seconds per look-up of a row by its row id through the same wrapper:
// the fastest find the file allows, as the baseline of the finds by object id.
double RowIdLookupSeconds() {
    static const double seconds = [] {
        CppSQLite3DB db;
        db.Open((FindStore().Folder() / "zuv1.bin").c_str());
        constexpr int kLookups = 20000;
        const double start = ThreadCpuSeconds();
        for (int i = 0; i < kLookups; ++i) {
            CppSQLite3Query query = db.ExecQuery("SELECT id FROM table_2 WHERE id = ?",
                                                 {std::int64_t{i % kFindObjects + 1}});
            benchmark::DoNotOptimize(query.IsEof());
        }
        return (ThreadCpuSeconds() - start) / kLookups;
    }();
    return seconds;
}

void BM_FindObject(benchmark::State& state) {
    BenchStore& store = FindStore();
    const double baseline = RowIdLookupSeconds();
    std::uint32_t id = 0;
    const double start = ThreadCpuSeconds();
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.Db().FindBinaryObject(id % kFindObjects + 1));
        ++id;
    }
    const double perFind = (ThreadCpuSeconds() - start) / double(state.iterations());
    state.SetItemsProcessed(state.iterations());
    state.counters["of_rowid_lookup"] = perFind / baseline;
}
BENCHMARK(BM_FindObject)->Unit(benchmark::kMicrosecond);

// Seconds to write `text` to a new file in `folder` and sync it to the disk.
double SyncedFileWriteSeconds(const std::filesystem::path& folder, const std::string& text) {
    const auto path = folder / "baseline.bin";
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::fdatasync(fd);
    ::close(fd);
    std::filesystem::remove(path);
    if (!written) return 0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One 256 KiB object stored into a store that already holds kObjects.
void BM_StoreOneObject(benchmark::State& state) {
    BenchStore store;
    store.Fill();
    std::uint32_t id = kObjects;
    const auto bytes = ObjectBytes(id + 1);
    double stored = 0;
    double baseline = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        store.Store().StoreBinaryObject(++id, bytes);
        stored += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        baseline +=
            SyncedFileWriteSeconds(store.Folder(), ZR480::Utilities::BytesToHex(bytes, false));
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
    if (baseline > 0) state.counters["of_synced_file_write"] = stored / baseline;
}
BENCHMARK(BM_StoreOneObject)->Unit(benchmark::kMillisecond)->Iterations(100)->UseRealTime();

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
