// The library's entry table against simulated devices over real
// pseudo-terminals: the closed values and state-hook calls of all 29 entries,
// the open and close sequences, the hooks, and objects written through the
// table arriving intact in the device.
#include "device_link/PraxoLibrary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>

#include "device_link/CommPort.h"
#include "device_link/tests/DeviceFixture.h"
#include "device_link/tests/PortChecks.h"
#include "platform/PortNamespace.h"

namespace {

using ::testing::ElementsAre;

// The table's order is the contract with hosts: each entry at its index.
#define AT_INDEX(entry, index) \
    static_assert(offsetof(PF_EntryPoint, entry) == (index) * sizeof(void*))
// Checked while compiling: an entry's offset must be its index times the size of a pointer, so
// index 3 means offset 24 where pointers have 8 bytes. An entry inserted or moved in front of one
// of these breaks the build instead of making hosts call the wrong function.
AT_INDEX(PF_Init, 0);
AT_INDEX(PF_GetInfo, 1);
AT_INDEX(PF_GetNoteData, 3);
AT_INDEX(PF_WriteObject, 8);
AT_INDEX(PF_ReadObject, 9);
AT_INDEX(PF_Close, 14);
AT_INDEX(PF_ShellCmdOperation, 15);
AT_INDEX(PF_CallStateHook, 20);
AT_INDEX(PF_SetFrameHook, 24);
AT_INDEX(PF_WriteCmd, 25);
AT_INDEX(PF_CloseNowByName, 28);
// The highest index is 28, so the table has 29 pointers. This also catches an entry added at the
// end, which the offsets above would not notice.
static_assert(sizeof(PF_EntryPoint) == 29 * sizeof(void*));

// The byte and frame hooks can run while the test is reading what they collected, so both sides
// take this lock for the stray bytes, the frames and the type to consume. The lists of state calls
// are used without it, after the entry that fills them has returned.
std::mutex g_hookMutex;
std::vector<std::pair<int, int>> g_stateCalls;
std::vector<std::pair<int, int>> g_otherStateCalls;
std::vector<uint8_t> g_strayBytes;
std::vector<std::pair<uint8_t, SimBytes>> g_frames;
// Frames of this type are swallowed by FrameHook; 0 lets all of them pass.
uint8_t g_consumeType = 0;

void StateHook(int status, int value) { g_stateCalls.emplace_back(status, value); }
void OtherStateHook(int status, int value) { g_otherStateCalls.emplace_back(status, value); }
void ByteHook(uint8_t byte) {
    std::lock_guard lock(g_hookMutex);
    g_strayBytes.push_back(byte);
}
// The frame is recorded before the type may be changed, so the list keeps the type that arrived.
// Setting the type to 0 tells the library that the frame is consumed. The bytes are copied because
// the test looks at them after the hook has returned.
void FrameHook(uint8_t* type, const uint8_t* data, uint16_t length) {
    std::lock_guard lock(g_hookMutex);
    g_frames.emplace_back(*type, SimBytes(data, data + length));
    if (*type == g_consumeType) *type = 0;
}

// Returns a copy made under the lock, so the caller can go through it while the hooks keep adding
// to the original. The hooks' lists should not be read directly while a port is open.
template <typename T>
T Locked(const T& value) {
    std::lock_guard lock(g_hookMutex);
    return value;
}

// A simulated device with its pseudo-terminal, optionally plugged in as a COM name.
struct PluggedDevice {
    explicit PluggedDevice(const std::string& port = {}) : device(sim), port(port) {
        // The simulator runs before the name is linked to it, so nobody can open the name and find
        // no device behind it.
        sim.Start();
        if (!port.empty()) platform::SetPortLink(port, sim.SlavePath());
    }
    ~PluggedDevice() {
        // Stopped by hand because members are destroyed in reverse order: the device would go
        // first, while the simulator could still be answering with it.
        sim.Stop();
        if (!port.empty()) platform::RemovePortLink(port);
    }
    // Must stay declared before the device, which is constructed with a reference to it.
    PraxoSimulator sim;
    SimDevice device;
    std::string port;
};

class Library : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test processes that run side by side from sharing port
        // names. The directory is open to its owner alone, and the environment variable is set
        // before the library is started.
        runtimeDir_ =
            std::filesystem::temp_directory_path() / ("kelm-lib-" + std::to_string(::getpid()));
        std::filesystem::create_directories(runtimeDir_);
        std::filesystem::permissions(runtimeDir_, std::filesystem::perms::owner_all);
        ::setenv("KELM_RUNTIME_DIR", runtimeDir_.c_str(), 1);
        // The library lives as long as the process, so this attaches for the first test and is
        // refused for later ones in the same process. The result is therefore not checked; what
        // counts is that the table is there.
        PraxoLibStartup(nullptr, kPraxoAttach, nullptr);
        table_ = PF_GetEntryPoint();
        ASSERT_NE(table_, nullptr);
        settings_.link = FastLinkTiming();
        settings_.commands = FastCommandTiming();
        settings_.port.watchPeriod = 20ms;
        PraxoLibConfigure(settings_);
        // These globals outlive a test, and what an earlier one collected must not count in the
        // next.
        g_stateCalls.clear();
        g_otherStateCalls.clear();
        g_strayBytes.clear();
        g_frames.clear();
        g_consumeType = 0;
        Messages().clear();
        SetObjectKeys(ObjectKeySettings::Shipped());
    }
    void TearDown() override {
        // The library keeps its hook and its port between tests. Without these two calls the next
        // test would not find the closed state that the checks before PF_Init and of the first
        // frame hook expect.
        table_->PF_SetFrameHook(nullptr);
        table_->PF_CloseNow();
        std::error_code ignored;
        std::filesystem::remove_all(runtimeDir_, ignored);
    }

    bool Init(const std::string& port, PF_StateHook hook = StateHook) {
        return table_->PF_Init(921600, port.c_str(), ByteHook, RecordMessage, RecordProgress, hook);
    }

    PraxoLibSettings settings_;
    const PF_EntryPoint* table_ = nullptr;
    std::filesystem::path runtimeDir_;
};

// One table entry with the call to make, the value it must give while no port is open, and whether
// it calls the state hook once when one is. Results are held as intptr_t so that entries returning
// pointers and entries returning numbers fit the same list.
struct EntryCase {
    int index;
    const char* name;
    std::function<intptr_t(const PF_EntryPoint&)> call;
    intptr_t closed;
    bool stateHook;
};

intptr_t Ptr(const void* p) { return reinterpret_cast<intptr_t>(p); }

// Lists 26 of the 29 entries. PF_Init, PF_Close and PF_SetFrameHook, at 0, 14 and 24, are left out
// and checked by the tests directly. The arguments are static because the functions run after this
// one has returned. While closed, the entries that return pointers give 0, and so do ReadBlock and
// ReceiveImage; the others give -1.
std::vector<EntryCase> CommandEntries() {
    static PF_NoteDataHeader note;
    static PF_BlockRecord block;
    static PF_BinObject record;
    static PF_ImageHeader image;
    static uint16_t number;
    static const uint8_t byte = 0x55;
    static const PF_BlockData data{&byte, 1};
    return {
        {1, "GetInfo", [](auto& t) { return Ptr(t.PF_GetInfo()); }, 0, true},
        {2, "GetState", [](auto& t) { return Ptr(t.PF_GetState()); }, 0, true},
        {3, "GetNoteData", [](auto& t) { return intptr_t{t.PF_GetNoteData(1, &note)}; }, -1, true},
        {4, "ReadBlock", [](auto& t) { return intptr_t{t.PF_ReadBlock(&block)}; }, 0, true},
        {5, "Command84", [](auto& t) { return intptr_t{t.PF_Command84()}; }, -1, true},
        {6, "UploadText", [](auto& t) { return intptr_t{t.PF_UploadText("x")}; }, -1, true},
        {7, "DeleteObject", [](auto& t) { return intptr_t{t.PF_DeleteObject(1)}; }, -1, true},
        {8, "WriteObject", [](auto& t) { return intptr_t{t.PF_WriteObject(&record, &byte)}; }, -1,
         true},
        {9, "ReadObject", [](auto& t) { return Ptr(t.PF_ReadObject(1, nullptr, 0)); }, 0, false},
        {10, "ReceiveImage", [](auto& t) { return intptr_t{t.PF_ReceiveImage(&image)}; }, 0, false},
        {11, "CommandA3", [](auto& t) { return intptr_t{t.PF_CommandA3()}; }, -1, true},
        {12, "WritePortByte", [](auto& t) { return intptr_t{t.PF_WritePortByte(&byte)}; }, -1,
         false},
        {13, "Command90", [](auto& t) { return intptr_t{t.PF_Command90()}; }, -1, false},
        {15, "ShellCmdOperation", [](auto& t) { return intptr_t{t.PF_ShellCmdOperation("x")}; }, -1,
         true},
        {16, "SoftRestart", [](auto& t) { return intptr_t{t.PF_SoftRestart()}; }, -1, false},
        {17, "LinkQuery", [](auto& t) { return intptr_t{t.PF_LinkQuery()}; }, -1, true},
        {18, "ObjectFindFirst",
         [](auto& t) { return intptr_t{t.PF_ObjectFindFirst(&number, &record)}; }, -1, true},
        {19, "ObjectFindNext", [](auto& t) { return intptr_t{t.PF_ObjectFindNext(&number)}; }, -1,
         true},
        {20, "CallStateHook", [](auto& t) { return intptr_t{t.PF_CallStateHook()}; }, -1, true},
        {21, "Command88", [](auto& t) { return intptr_t{t.PF_Command88()}; }, -1, false},
        {22, "WriteBlock", [](auto& t) { return intptr_t{t.PF_WriteBlock(2, &data)}; }, -1, true},
        {23, "SendEmptyFrame", [](auto& t) { return intptr_t{t.PF_SendEmptyFrame(0x90)}; }, -1,
         false},
        {25, "WriteCmd", [](auto& t) { return intptr_t{t.PF_WriteCmd(0xB8, &byte, 1)}; }, -1,
         false},
        {26, "ClosePortHandle", [](auto& t) { return intptr_t{t.PF_ClosePortHandle()}; }, -1,
         false},
        {27, "CloseNow", [](auto& t) { return intptr_t{t.PF_CloseNow()}; }, -1, false},
        {28, "CloseNowByName", [](auto& t) { return intptr_t{t.PF_CloseNowByName("COM7")}; }, -1,
         false},
    };
}

TEST_F(Library, StartsOnceAndGivesTheTable) {
    // SetUp has attached already, so this is at least the second attempt. It returns 0 and must
    // leave the table where it was.
    EXPECT_EQ(PraxoLibStartup(nullptr, kPraxoAttach, nullptr), 0) << "a second attach is refused";
    EXPECT_EQ(PF_GetEntryPoint(), table_);
}

TEST_F(Library, EveryEntryGivesItsClosedValueBeforeInit) {
    for (const EntryCase& e : CommandEntries()) {
        EXPECT_EQ(e.call(*table_), e.closed) << e.index << " " << e.name;
    }
    // Entries marked as calling the state hook do so only with a port in place; before PF_Init
    // even PF_CallStateHook stays quiet.
    EXPECT_TRUE(g_stateCalls.empty());
    EXPECT_EQ(table_->PF_Close(), 1);
    // Setting a frame hook returns the one it replaces: null at first, then FrameHook when it is
    // taken out again.
    EXPECT_EQ(table_->PF_SetFrameHook(FrameHook), nullptr);
    EXPECT_EQ(table_->PF_SetFrameHook(nullptr), FrameHook);
    EXPECT_EQ(PraxoLibPort(), nullptr);
}

TEST_F(Library, EntriesCallTheStateHookAsTheTableSays) {
    PluggedDevice plugged;
    plugged.device.AddObject(PF_BinObject(), {1});
    // The loop below goes on after SoftRestart, at index 16, so the device must not fall silent
    // and leave the later entries without answers.
    plugged.device.SetRestartSilence(0ms);
    ASSERT_TRUE(Init(plugged.sim.SlavePath()));
    ASSERT_THAT(g_stateCalls, ElementsAre(std::make_pair(0, 0))) << "PF_Init calls it too";
    for (const EntryCase& e : CommandEntries()) {
        if (e.index >= 26) continue;  // the closing entries are checked on their own
        g_stateCalls.clear();
        // The result does not matter here, and some calls may fail. The hook has to be called the
        // stated number of times whatever the outcome.
        e.call(*table_);
        EXPECT_EQ(g_stateCalls.size(), e.stateHook ? 1u : 0u) << e.index << " " << e.name;
    }
    // The two closings run one after the other, so the second one meets a handle that is already
    // closed and must be just as quiet.
    for (auto* close : {table_->PF_ClosePortHandle, table_->PF_CloseNow}) {
        g_stateCalls.clear();
        close();
        EXPECT_TRUE(g_stateCalls.empty());
    }
    // Closed again: back to the closed values.
    EXPECT_EQ(table_->PF_DeleteObject(1), -1);
    EXPECT_EQ(table_->PF_GetInfo(), nullptr);
}

TEST_F(Library, FailedInformationQueryReportsStatus3AndANullHookKeepsTheOldOne) {
    PluggedDevice plugged;
    ASSERT_TRUE(Init(plugged.sim.SlavePath()));
    plugged.sim.Faults().DropRequests(1);
    // PF_Init has called the hook already; cleared, the list holds just the call made by the
    // failing query.
    g_stateCalls.clear();
    EXPECT_EQ(table_->PF_GetInfo(), nullptr);
    EXPECT_THAT(g_stateCalls, ElementsAre(std::make_pair(3, 0)));

    ASSERT_TRUE(Init(plugged.sim.SlavePath(), nullptr));
    EXPECT_NE(table_->PF_GetInfo(), nullptr);
    EXPECT_EQ(g_stateCalls.back(), std::make_pair(0, 0)) << "the earlier hook stays";

    ASSERT_TRUE(Init(plugged.sim.SlavePath(), OtherStateHook));
    EXPECT_EQ(table_->PF_CallStateHook(), 1);
    // One call comes from PF_Init and one from PF_CallStateHook, both to the new hook.
    EXPECT_EQ(g_otherStateCalls.size(), 2u);
}

TEST_F(Library, InitCloseInitReusesTheOpenPortAndCloseNowReleasesIt) {
    PluggedDevice plugged;
    ASSERT_TRUE(Init(plugged.sim.SlavePath()));
    const int fd = PraxoLibPort()->GetHandle();
    ASSERT_GE(fd, 0);

    // PF_Close ends the receive thread but keeps the port and its handle. Commands still run
    // afterwards, but nobody reads the answers, so they time out instead of giving their closed
    // value at once.
    EXPECT_EQ(table_->PF_Close(), 1);
    EXPECT_FALSE(PraxoLibReceiveThreadRunning());
    EXPECT_FALSE(DeviceIsFree(plugged.sim.SlavePath()))
        << "the handle stays open for the next PF_Init";
    EXPECT_EQ(table_->PF_GetInfo(), nullptr) << "no receive thread: replies time out";

    ASSERT_TRUE(Init(plugged.sim.SlavePath()));
    EXPECT_EQ(PraxoLibPort()->GetHandle(), fd) << "opened once";
    EXPECT_NE(table_->PF_GetInfo(), nullptr);

    // PF_CloseNow gives -1 here although it closes the port, the same value as with nothing open.
    // Its result says nothing about success, so the checks look at the port and the device
    // instead.
    EXPECT_EQ(table_->PF_CloseNow(), -1);
    EXPECT_EQ(PraxoLibPort(), nullptr);
    EXPECT_TRUE(DeviceIsFree(plugged.sim.SlavePath())) << "close-now closes the handle";

    ASSERT_TRUE(Init(plugged.sim.SlavePath()));
    EXPECT_GE(PraxoLibPort()->GetHandle(), 0);
    EXPECT_NE(table_->PF_GetInfo(), nullptr);
}

// A USB device re-enumerates on every soft restart, often while the library
// is closed: the shared handle then leads nowhere (hung up) or to the old
// node while the port name now leads to another. PF_Init must open afresh.
TEST_F(Library, APortThatMovedOrHungUpWhileClosedIsOpenedAfresh) {
    // The serial numbers 1 and 2 are how the test tells which device has answered.
    PF_DeviceInfo firstInfo;
    firstInfo.ulSerialNum = 1;
    PF_DeviceInfo secondInfo;
    secondInfo.ulSerialNum = 2;
    auto first = std::make_unique<PluggedDevice>("COM4");
    first->device.SetInfo(firstInfo);
    ASSERT_TRUE(Init("COM4"));
    ASSERT_NE(table_->PF_GetInfo(), nullptr);
    EXPECT_EQ(table_->PF_Close(), 1);

    // The name now leads to another device; the first is still there.
    PraxoSimulator otherSim;
    SimDevice other(otherSim);
    other.SetInfo(secondInfo);
    otherSim.Start();
    // The kept handle still works at this point, but it leads to the first device. PF_Init has to
    // notice that the name now resolves to another one, since a check for a dead handle alone
    // would let it reuse the old connection.
    platform::SetPortLink("COM4", otherSim.SlavePath());
    ASSERT_TRUE(Init("COM4"));
    const PF_DeviceInfo* info = table_->PF_GetInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->ulSerialNum, 2u);
    EXPECT_EQ(table_->PF_Close(), 1);

    // That device goes and the first comes back under the name: the shared
    // handle of the second has hung up.
    otherSim.Stop();
    platform::SetPortLink("COM4", first->sim.SlavePath());
    ASSERT_TRUE(Init("COM4"));
    info = table_->PF_GetInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->ulSerialNum, 1u);
}

TEST_F(Library, ClosePortHandleStopsTheThreadAndClosesTheHandle) {
    PluggedDevice plugged;
    ASSERT_TRUE(Init(plugged.sim.SlavePath()));
    EXPECT_EQ(table_->PF_ClosePortHandle(), 1);
    EXPECT_FALSE(PraxoLibReceiveThreadRunning());
    EXPECT_TRUE(DeviceIsFree(plugged.sim.SlavePath()));
    // The results have three meanings: 1 when a handle was closed, 0 when the port exists but has
    // none open, and -1 when there has been no PF_Init.
    EXPECT_EQ(table_->PF_ClosePortHandle(), 0) << "nothing left to close";
}

TEST_F(Library, CloseNowByNameStopsOnlyTheDrivenPort) {
    settings_.commands = PatientCommandTiming();
    PraxoLibConfigure(settings_);
    PluggedDevice com7("COM7");
    PluggedDevice com3("COM3");

    ASSERT_TRUE(Init("COM7"));
    EXPECT_EQ(table_->PF_CloseNowByName("COM7"), 0);
    EXPECT_FALSE(PraxoLibReceiveThreadRunning());
    // Unlike PF_CloseNow, closing by name leaves the port object in place, without a handle.
    // PF_Init can then open the same name again, as the next step does.
    EXPECT_EQ(PraxoLibPort()->GetHandle(), CCommPort::kInvalidHandle);

    // COM7 stays in the shared table after PF_Close; the library then drives COM3.
    ASSERT_TRUE(Init("COM7"));
    table_->PF_Close();
    ASSERT_TRUE(Init("COM3"));
    // Confirms that the handle of COM7 is still held; without this the check below that it was
    // released would prove nothing.
    ASSERT_FALSE(DeviceIsFree(com7.sim.SlavePath()));
    EXPECT_EQ(table_->PF_CloseNowByName("COM7"), 0);
    EXPECT_TRUE(PraxoLibReceiveThreadRunning());
    EXPECT_TRUE(DeviceIsFree(com7.sim.SlavePath())) << "COM7's shared handle is closed";
    EXPECT_NE(table_->PF_GetInfo(), nullptr) << "COM3 goes on";

    // A name that is not open and a null name both give -1 and close nothing.
    EXPECT_EQ(table_->PF_CloseNowByName("COM5"), -1);
    EXPECT_EQ(table_->PF_CloseNowByName(nullptr), -1);
}

TEST_F(Library, PortThatCannotBeOpenedGivesFalseAndCommandsTimeOut) {
    EXPECT_FALSE(Init((runtimeDir_ / "no-such-tty").string()));
    // The failed PF_Init still leaves a port behind, so the query goes through the command and its
    // timeout and reports status 3 to the hook. Before any PF_Init the same entry returns null
    // without calling it.
    EXPECT_EQ(table_->PF_GetInfo(), nullptr);
    EXPECT_EQ(g_stateCalls.back(), std::make_pair(3, 0));
}

TEST_F(Library, FrameHookSeesFramesAndMayConsumeThem) {
    // The short waits are kept for the one query that has to time out; the queries that must
    // succeed use the patient ones.
    const PraxoLibSettings fast = settings_;
    settings_.link = PatientLinkTiming();
    settings_.commands = PatientCommandTiming();
    PraxoLibConfigure(settings_);
    PluggedDevice plugged;
    EXPECT_EQ(table_->PF_SetFrameHook(FrameHook), nullptr) << "stored before the link exists";
    ASSERT_TRUE(Init(plugged.sim.SlavePath()));
    ASSERT_NE(table_->PF_GetInfo(), nullptr);
    ASSERT_FALSE(Locked(g_frames).empty());
    EXPECT_EQ(Locked(g_frames).back().first, PF_CMD_GET_INFO);

    {
        std::lock_guard lock(g_hookMutex);
        g_consumeType = PF_CMD_GET_INFO;
    }
    // New settings take effect on the open port, so the waits can change between two queries
    // without another PF_Init.
    PraxoLibConfigure(fast);
    EXPECT_EQ(table_->PF_GetInfo(), nullptr) << "a consumed reply never reaches the waiting caller";

    PraxoLibConfigure(settings_);
    // The type to consume is still set, so the hook has to be taken out before a query can succeed
    // again.
    EXPECT_EQ(table_->PF_SetFrameHook(nullptr), FrameHook);
    EXPECT_NE(table_->PF_GetInfo(), nullptr);
}

TEST_F(Library, RawChannelCarriesScriptedRepliesToTheFrameHook) {
    PluggedDevice plugged;
    plugged.device.SetRawScript([](const SimBytes& request) {
        // The device returns the request with 0xEE added, so 10 20 comes back as 10 20 EE and the
        // reply cannot be mistaken for an echo.
        SimBytes answer = request;
        answer.push_back(0xEE);
        return std::vector<SimFrame>{{PF_CMD_RAW, answer}};
    });
    ASSERT_TRUE(Init(plugged.sim.SlavePath()));
    table_->PF_SetFrameHook(FrameHook);
    const uint8_t request[] = {0x10, 0x20};
    EXPECT_EQ(table_->PF_WriteCmd(PF_CMD_RAW, request, sizeof request), 1);
    // One byte over the largest payload. The frame is refused in the host with -1 and a message,
    // and the device's list of raw requests at the end shows that nothing of it was sent.
    const std::vector<uint8_t> tooLong(4097);
    EXPECT_EQ(table_->PF_WriteCmd(PF_CMD_RAW, tooLong.data(), 4097), -1) << "over 4096 bytes";
    EXPECT_THAT(Messages(), ::testing::Contains(::testing::HasSubstr(
                                "4097 bytes not sent: payload over the frame's limit")));
    ASSERT_TRUE(plugged.sim.WaitUntil(
        [](const SimRecords& r) { return r.CountReceived(PF_CMD_RAW) == 1; }, 1000ms));
    // The device having the request does not mean that its answer has passed the hook yet. This
    // waits in steps of 5 ms for at most about a second and ends as soon as a frame is there.
    for (int i = 0; i < 200 && Locked(g_frames).empty(); ++i) std::this_thread::sleep_for(5ms);
    const auto frames = Locked(g_frames);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().first, PF_CMD_RAW);
    EXPECT_THAT(frames.back().second, ElementsAre(0x10, 0x20, 0xEE));
    EXPECT_THAT(plugged.device.RawRequests(), ElementsAre(SimBytes{0x10, 0x20}));
}

TEST_F(Library, StrayBytesReachTheByteHookAndPortBytesGoOutUnframed) {
    PluggedDevice plugged;
    ASSERT_TRUE(Init(plugged.sim.SlavePath()));
    plugged.sim.SendRaw({0x11, 0x22});
    // The two bytes may reach the hook one at a time, so the loop waits for both and not just for
    // the first.
    for (int i = 0; i < 200 && Locked(g_strayBytes).size() < 2; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_THAT(Locked(g_strayBytes), ElementsAre(0x11, 0x22));

    const uint8_t byte = 0x42;
    EXPECT_EQ(table_->PF_WritePortByte(&byte), 1);
    // The byte goes out without a frame around it, so the simulator files it under stray bytes.
    EXPECT_TRUE(plugged.sim.WaitUntil(
        [](const SimRecords& r) { return r.strayBytes == SimBytes{0x42}; }, 1000ms));
}

TEST_F(Library, ObjectsWrittenThroughTheTableArriveIntact) {
    // Every exchange is answered: waits that only a broken link runs out.
    settings_.link = PatientLinkTiming();
    settings_.commands = PatientCommandTiming();
    PraxoLibConfigure(settings_);
    PluggedDevice plugged;
    ASSERT_TRUE(Init(plugged.sim.SlavePath()));
    const uint32_t flags = PF_BinObject::kFlagCompressed | PF_BinObject::kFlagEnciphered;
    struct Case {
        uint8_t type;  // one of each key source, and one that travels plain
        uint32_t flags;
    };
    const Case cases[] = {{0xE3, flags}, {0x02, flags}, {0x07, flags}, {0x01, 0}};
    int written = 0;
    for (const Case& c : cases) {
        // The sizes cover the edges: nothing, a single byte, one below, at and above the 4096
        // bytes of a frame, and 1 MiB for a long transfer. For size 0 the data pointer comes from
        // an empty vector and may be null. Four types times seven sizes make 28 writes.
        for (uint32_t size : {0u, 1u, 10u, 4095u, 4096u, 4097u, 1u << 20}) {
            const SimBytes data = PatternBytes(size, size + c.type);
            PF_BinObject r;
            r.Type = c.type;
            // A running number gives each object its own name, so the lookup below cannot return
            // one from an earlier round.
            const std::string name = "o" + std::to_string(++written);
            r.SetName(name);
            r.ulSize = r.ulUncompressedSize = size;
            r.ulFlags = c.flags;
            ASSERT_EQ(table_->PF_WriteObject(&r, data.data()), 0) << int(c.type) << "/" << size;
            const auto stored = plugged.device.ObjectNamed(name);
            ASSERT_TRUE(stored) << int(c.type) << "/" << size;
            // Compared inside EXPECT_TRUE so that a mismatch does not print up to a megabyte of
            // bytes.
            EXPECT_TRUE(stored->plain == data) << int(c.type) << "/" << size;
            EXPECT_EQ(r.ulFlags, c.flags) << "the record says what was done";
        }
    }
    EXPECT_TRUE(Messages().empty());
}

TEST_F(Library, ObjectReadsGiveTheRecordTheCallersBufferOrANewOne) {
    PluggedDevice plugged;
    const SimBytes data = PatternBytes(3000, 9);
    PF_BinObject r;
    r.Type = 0x42;
    r.SetName("settings");
    const uint16_t number = plugged.device.AddObject(r, data);
    ASSERT_TRUE(Init(plugged.sim.SlavePath()));

    // The arguments choose the kind of read: a null buffer of size 0 gives the record, a buffer
    // gives the data. Both come back through the same untyped pointer, hence the cast.
    const auto* record =
        static_cast<const PF_BinObject*>(table_->PF_ReadObject(number, nullptr, 0));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Name(), "settings");

    std::vector<uint8_t> buffer(3000);
    EXPECT_EQ(table_->PF_ReadObject(number, buffer.data(), 3000), buffer.data());
    EXPECT_EQ(buffer, data);
    // One byte less than the object's 3000 is refused with null, not cut short.
    EXPECT_EQ(table_->PF_ReadObject(number, buffer.data(), 2999), nullptr);

    std::vector<uint8_t> owned;
    // A function beside the table for callers who do not know the size: it fills the vector and
    // reports by its result whether the read worked. With the port closed it returns false.
    EXPECT_TRUE(PF_ReadObjectToVector(number, &owned));
    EXPECT_EQ(owned, data);
    table_->PF_CloseNow();
    EXPECT_FALSE(PF_ReadObjectToVector(number, &owned));
}

TEST_F(Library, NoteDataSizeComesBackWithOrWithoutAStateHook) {
    PluggedDevice plugged;
    plugged.device.SetNoteData(SimBytes(300, 7));
    // A null hook leaves an earlier one in place, so the test may run with or without a hook,
    // depending on what ran before it in the same process. The size must come back either way.
    ASSERT_TRUE(Init(plugged.sim.SlavePath(), nullptr));
    PF_NoteDataHeader header;
    EXPECT_EQ(table_->PF_GetNoteData(1, &header), 300);
    // Releasing works through the table as in the command itself: 0 for the note that was kept,
    // then -1 because nothing is left.
    EXPECT_EQ(table_->PF_GetNoteData(0, nullptr), 0);
    EXPECT_EQ(table_->PF_GetNoteData(0, nullptr), -1);
}

}  // namespace
