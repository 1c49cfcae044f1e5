// The device behind the simulated line: an object store and the answers to
// every device command. It installs its handlers on a PraxoSimulator and keeps
// what the host sent (written objects deciphered and inflated, shell texts,
// uploaded texts, blocks, raw requests) for tests to inspect.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device_link/Records.h"
#include "tools/praxo-sim/PraxoSimulator.h"

// One object in the device's store.
struct SimObject {
    PF_BinObject record;  // as written: ulSize and the flags describe `stored`
    SimBytes stored;      // the bytes that travelled, sent back as they are by a read
    SimBytes plain;       // deciphered and inflated
};

// The device's answer to an object write, kept for every write in order.
struct SimWriteOutcome {
    std::string name;
    int32_t result = 0;  // 0 stored, or one of the kWrite... codes
};

class SimDevice {
public:
    using Ms = std::chrono::milliseconds;
    // Raw-channel replies: given the request's payload, the frames to send back.
    using RawScript = std::function<std::vector<SimFrame>(const SimBytes& request)>;

    static constexpr int32_t kWriteSizeMismatch = -1;
    static constexpr int32_t kWriteBadCrc = -2;
    static constexpr int32_t kWriteNoKey = -3;
    static constexpr int32_t kWriteBadData = -4;

    // Reading this object number gives the registry: the descriptors of every stored object.
    static constexpr uint16_t kRegistryNumber = 0;

    // The device takes objects of this plain size at most.
    static constexpr uint32_t kMaxPlainSize = 64u << 20;

    // Installs the device's handlers on `sim`, which must outlive the device
    // (or be stopped before it goes).
    explicit SimDevice(PraxoSimulator& sim);

    void SetInfo(const PF_DeviceInfo& info);
    // Changes the name (at most 32 bytes) and the serial number's series
    // (8 bits) and number (24 bits); what is not given stays.
    void SetIdentity(const std::optional<std::string>& name, std::optional<uint32_t> series,
                     std::optional<uint32_t> number);
    PF_DeviceInfo Info() const;
    void SetState(const PF_DeviceState& state);
    // Stores an object as if written earlier (data stored plain); its number.
    uint16_t AddObject(PF_BinObject record, const SimBytes& data);
    std::map<uint16_t, SimObject> Objects() const;
    std::optional<SimObject> ObjectNamed(const std::string& name) const;
    std::vector<SimWriteOutcome> WriteOutcomes() const;

    void SetNoteData(const SimBytes& data);
    // The scan store: once a scan was added, the state reports the stored
    // scans (count, and "new scan" while any is stored) and a note-data
    // request for index i sends scan i. When every stored scan has been read,
    // the device forgets them, as after a finished hand-over.
    void AddScan(const SimBytes& scan);
    size_t StoredScans() const;
    // The header the device sends for a picture request, and the bytes of the
    // transfer (already deflated when the header says so).
    void SetImage(const PF_ImageHeader& header, const SimBytes& transfer);
    void SetBlock(uint16_t number, const SimBytes& data);
    std::map<uint16_t, SimBytes> Blocks() const;
    std::vector<uint32_t> BlockControls() const;  // numbers of 0xFF00 and above received

    std::vector<std::string> ShellTexts() const;
    std::vector<std::string> UploadedTexts() const;

    // Without a script the raw channel answers as a device does: the date and
    // time request (0x304) with status 0, a command text (0x301) with
    // kRawCommandAnswer, any other code with status 1.
    void SetRawScript(RawScript script);
    // The clock last set over the raw channel: the 8 bytes after the code.
    std::optional<SimBytes> ClockSet() const;
    std::vector<SimBytes> RawRequests() const;

    // After a soft restart the device answers nothing for this long.
    void SetRestartSilence(Ms silence);
    // Log output the device sends outside frames once a restart's silence ends.
    void SetRestartLog(const SimBytes& bytes);
    // The wait time the device asks for after an object's data (sent as 4 bytes).
    void SetWriteWait(std::optional<uint32_t> ms);
    // A find (first or next) with nothing (more) to give answers this number:
    // bit 15 set means "not found".
    static constexpr uint16_t kNotFound = 0xFFFF;
    static constexpr const char* kRawCommandAnswer = "<ok/>";

    // The next `count` object writes are refused (kWriteBadData), nothing stored.
    void FailNextWrites(int count);
    // The next `count` deletes are acknowledged but never finished: the
    // final acknowledgement does not come and nothing is deleted.
    void FailNextDeletes(int count);
    // The next `count` soft restarts are acknowledged, but the device never
    // comes back from them: it stays silent for good.
    void FailNextRestarts(int count);
    // Of the next find-firsts, `skip` answer as usual and the `count` after
    // them answer "not found" whatever is stored, as if the objects went
    // missing between two searches.
    void MissFinds(int skip, int count);

    // Answer every find-next with "found", for ever.
    void SetEndlessFind(bool endless);
    int Restarts() const;

private:
    enum class Inbound { None, Object, Text, Block };

    void Install();
    bool Silent() const;
    // The handlers; they run on the simulator's thread under its lock and take ours.
    void OnLinkQuery(SimContext& c);
    void OnGetInfo(SimContext& c);
    void OnGetState(SimContext& c);
    void OnNoteData(SimContext& c, const SimFrame& f);
    void OnDelete(SimContext& c, const SimFrame& f);
    void OnWriteObject(SimContext& c, const SimFrame& f);
    void OnReadObject(SimContext& c, const SimFrame& f);
    void ReplyRegistry(SimContext& c, bool withData);
    void OnFindFirst(SimContext& c, const SimFrame& f);
    void OnFindNext(SimContext& c);
    void OnImage(SimContext& c);
    void OnUploadText(SimContext& c, const SimFrame& f);
    void OnSoftRestart(SimContext& c);
    void OnReadBlock(SimContext& c, const SimFrame& f);
    void OnWriteBlock(SimContext& c, const SimFrame& f);
    void OnShell(const SimFrame& f);
    void OnRaw(SimContext& c, const SimFrame& f);
    void OnCommand88(SimContext& c);
    void OnAck(SimContext& c);
    void OnGoOn(SimContext& c);

    void ArmOutbound(SimContext& c, const SimBytes& data, bool secondClosingAck);
    void InboundDone(SimContext& c, SimBytes data, Inbound what);
    int32_t StoreWrittenObject(const SimBytes& data);
    void ReplyFound(SimContext& c, uint8_t command);
    std::vector<uint16_t> Matching() const;
    std::vector<SimFrame> DefaultRawReply(const SimBytes& request);

    PraxoSimulator& sim_;
    mutable std::mutex mutex_;
    PF_DeviceInfo info_;
    PF_DeviceState state_;
    std::map<uint16_t, SimObject> objects_;
    uint16_t nextNumber_ = 1;
    std::vector<SimWriteOutcome> writeOutcomes_;
    SimBytes noteData_;
    PF_ImageHeader imageHeader_;
    SimBytes imageTransfer_;
    std::map<uint16_t, SimBytes> blocks_;
    std::vector<uint32_t> blockControls_;
    std::vector<std::string> shellTexts_;
    std::vector<std::string> uploadedTexts_;
    RawScript rawScript_;
    std::optional<SimBytes> clockSet_;
    std::vector<SimBytes> scans_;
    std::vector<bool> scanRead_;
    bool scanStore_ = false;
    SimBytes restartLog_;
    std::vector<SimBytes> rawRequests_;
    Ms restartSilence_{1000};
    std::chrono::steady_clock::time_point silentUntil_{};
    int restarts_ = 0;
    std::optional<uint32_t> writeWait_;
    bool endlessFind_ = false;
    int failWrites_ = 0;
    int failDeletes_ = 0;
    int failRestarts_ = 0;
    int findsBeforeMisses_ = 0;
    int missedFinds_ = 0;

    // The exchange in progress.
    enum class GoOn { None, Outbound, Delete, WriteObject, Command88 };
    GoOn goOn_ = GoOn::None;
    uint16_t deleteNumber_ = 0;
    PF_BinObject pendingRecord_;
    SimBytes pendingObjectData_;
    Inbound inbound_ = Inbound::None;
    uint16_t pendingBlock_ = 0;
    bool imageArmed_ = false;
    // Enumeration: the numbers matching the last find-first, and the next to give.
    std::vector<uint16_t> found_;
    size_t foundNext_ = 0;
    PF_BinObject pattern_;
};
