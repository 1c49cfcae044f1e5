// What a log call costs: the level check that every call makes first (all a
// disabled level costs), from one thread and from several at once, and a
// whole record sent to a collector on this machine or written to the
// fallback file when there is none.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "foundation/LogClient.h"
#include "foundation/SettingsKeeper.h"
#include "foundation/TextUtils.h"
#include "platform/Endpoint.h"
#include "platform/Registry.h"
#include "platform/testing/TestSandbox.h"

namespace fs = std::filesystem;

namespace {

// A private set of folders, and a settings file with a table part and a list part.
class Environment {
public:
    Environment() {
        // Where the keeper looks without a registry value.
        fs::create_directories(base_ / "config" / "kelm" / "log");
        std::ofstream(base_ / "config" / "kelm" / "log" / "gfsettings.xml")
            << "<GreyfinSettings><globals><loglevel><nontraced_modules val='5,10-12,88,"
               "600-700,900,1000-1100'/></loglevel></globals></GreyfinSettings>";
    }
    const fs::path& Base() const { return base_; }

private:
    platform::testing::TestSandbox sandbox_{"kelm-bench-log",
                                            platform::testing::TestSandbox::UserFolders::Inside};
    const fs::path base_ = sandbox_.Path();
};

Environment& Env() {
    static Environment environment;
    return environment;
}

void BM_LevelCheck(benchmark::State& state) {
    Env();
    static std::unique_ptr<ZR480::Greyfin::CSettingsKeeper> keeper;
    if (state.thread_index() == 0) keeper = std::make_unique<ZR480::Greyfin::CSettingsKeeper>(true);
    const unsigned level = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(keeper->IsLevelEnabled(level));
    }
}
// 50: off, in the table; 88: on, in the table; 950: off, searched in the lists.
BENCHMARK(BM_LevelCheck)->Arg(50)->Arg(88)->Arg(950)->Threads(1)->Threads(4);

void BM_RecordToCollector(benchmark::State& state) {
    Env();
    platform::Event stop;
    platform::EndpointServer server(ZR480::Greyfin::kCollectorTitle);
    std::thread collector([&] {
        server.Run(
            stop, [](const platform::EndpointMessage&) { return std::optional<std::uint32_t>(1); });
    });
    ZR480::Greyfin::CLogClient client(true);
    for (auto _ : state) {
        benchmark::DoNotOptimize(client.Trace(88, "device %s: state %d", "COM3", 42));
    }
    stop.Set();
    collector.join();
}
BENCHMARK(BM_RecordToCollector);

void BM_RecordToFallbackFile(benchmark::State& state) {
    Env();
    ZR480::Greyfin::CLogClient client(true);
    client.SetLogFolder(ZR480::Utilities::FromUtf8((Env().Base() / "logs").string()));
    for (auto _ : state) {
        benchmark::DoNotOptimize(client.Trace(88, "device %s: state %d", "COM3", 42));
    }
}
BENCHMARK(BM_RecordToFallbackFile);

}  // namespace
