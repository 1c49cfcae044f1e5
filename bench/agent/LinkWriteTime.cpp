/*
 * Times one object write through the device link library against a simulator living in the same
 * process. The order matters: sandbox, keys and a running simulator come before the port is
 * opened, and only the write call itself is timed. Port and simulator are shut down before the
 * outcome is judged, so a failed write leaves neither running.
 */
#include "bench/agent/LinkWriteTime.h"

#include <chrono>

#include "device_link/ObjectKeys.h"
#include "device_link/PraxoLibrary.h"
#include "platform/testing/TestSandbox.h"
#include "tools/praxo-sim/PraxoSimulator.h"
#include "tools/praxo-sim/SimDevice.h"

namespace agent_bench {

LinkWrite TimeLinkWrite(const std::vector<uint8_t>& data, uint8_t type, const std::string& name,
                        uint32_t version, uint32_t flags, uint32_t baud, uint32_t bitsPerByte) {
    LinkWrite result;
    // The port's lock lives in the runtime folder: a private one.
    platform::testing::TestSandbox sandbox("kelm-agent-bench-link",
                                           platform::testing::TestSandbox::UserFolders::Inside);
    SetObjectKeys(ObjectKeySettings::Shipped());
    PraxoSimulator sim;
    SimDevice device(sim);
    sim.SetLineRate(baud, bitsPerByte);
    sim.Start();
    // The library is started only if it has no entry point yet, so a repeated call in one process
    // reuses it.
    if (!PF_GetEntryPoint()) PraxoLibStartup(nullptr, kPraxoAttach, nullptr);
    const PF_EntryPoint* table = PF_GetEntryPoint();
    if (!table || !table->PF_Init(static_cast<int>(baud), sim.SlavePath().c_str(), nullptr,
                                  nullptr, nullptr, nullptr)) {
        result.error = "cannot open the simulator's port";
        sim.Stop();
        return result;
    }
    PF_BinObject record;
    record.Type = type;
    record.SetName(name);
    record.ulVersion = version;
    // Both sizes start as the plain size; after the write, ulSize is read back as the number of
    // bytes that travelled.
    record.ulSize = record.ulUncompressedSize = static_cast<uint32_t>(data.size());
    record.ulFlags = flags;
    const auto start = std::chrono::steady_clock::now();
    const int written = table->PF_WriteObject(&record, data.data());
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    table->PF_CloseNow();
    sim.Stop();
    // On failure seconds is already filled in, so callers must look at ok first.
    if (written != 0) {
        result.error = "the write failed with " + std::to_string(written);
        return result;
    }
    result.ok = true;
    result.travelledBytes = record.ulSize;
    return result;
}

}  // namespace agent_bench
