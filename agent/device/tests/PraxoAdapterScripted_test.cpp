// The adapter's retries, failure paths and log lines against a scripted
// entry table, where every answer of the library is chosen by the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/device/DeviceDumps.h"
#include "agent/device/PraxoAdapter.h"
#include "agent/device/tests/AdapterTestSupport.h"
#include "device_link/ByteOrder.h"
#include "device_link/Frame.h"
#include "platform/Event.h"

using namespace std::chrono_literals;
using Nvx::Hw::binary_object;
using Nvx::Hw::CPraxoAdapter;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Fixture that runs a real adapter on a scripted library: a test assigns a lambda to one of the
// lib_ members to choose an answer, calls the adapter, then checks the result, the recorded
// library calls and the recorded log lines.
class ScriptedAdapter : public ::testing::Test {
protected:
    void SetUp() override {
        adapter_ = std::make_unique<CPraxoAdapter>(&log_, lib_.Table(), FastAdapterTiming());
        // Drops the lines the constructor wrote, so that a test can compare the whole log with
        // what its own operation writes.
        log_.Clear();
    }
    // Opens COM3 without logging and empties the log, but not the call list: PF_Init COM3 stays in
    // lib_.Calls(). A failed ASSERT here returns from this helper and not from the calling test.
    void Open() {
        ASSERT_TRUE(adapter_->Init(L"COM3", nullptr, false));
        log_.Clear();
    }

    // The declaration order matters: members are destroyed in reverse, so adapter_ goes first. Its
    // destructor still calls PF_CloseNow and writes two log lines, which needs both lib_ and log_
    // alive.
    RecordingLogClient log_;
    ScriptedLibrary lib_;
    std::unique_ptr<CPraxoAdapter> adapter_;
};

// Device record whose packed serial number can be checked as text: the top byte holds 5 and the
// low 24 bits hold 42, which GetInfo turns into NVX-005-00000042.
PF_DeviceInfo SampleInfo() {
    PF_DeviceInfo info;
    info.ulDevID = 9;
    info.devClass = 1;
    std::memcpy(info.strName.data(), "NVX", 3);
    info.ulSoftwareVersion = 0x01020003;
    info.ulSerialNum = (5u << 24) | 42;
    return info;
}

// Builds the registry bytes that ReadObject parses: a 15-byte header, zero except for the 16-bit
// count at offset 8, followed by one descriptor per object. The count is a separate argument, so a
// test can announce more objects than the data holds.
std::vector<uint8_t> Registry(uint16_t count, const std::vector<binary_object>& objects) {
    std::vector<uint8_t> data(15, 0);
    praxo_wire::PutU16(&data[8], count);
    for (const binary_object& o : objects) {
        const auto wire = o.ToDescriptor();
        data.insert(data.end(), wire.begin(), wire.end());
    }
    return data;
}

}  // namespace

// With a null entry table the constructor logs its warning between the entry and exit lines, and
// from then on each operation called here returns false.
TEST(AdapterBinding, UnboundTableFailsEveryOperationSilently) {
    RecordingLogClient log;
    CPraxoAdapter adapter(&log, nullptr, FastAdapterTiming());
    EXPECT_EQ(log.Texts(),
              (std::vector<std::string>{
                  ">>> Nvx::Hw::CPraxoAdapter::CPraxoAdapter()",
                  "W: Nvx::Hw::CPraxoAdapter::CPraxoAdapter() - praxo entry point is NULL",
                  "<<< Nvx::Hw::CPraxoAdapter::CPraxoAdapter()"}));
    log.Clear();
    Nvx::Hw::device_info info;
    std::vector<binary_object> objects;
    std::set<uint16_t> numbers;
    uint16_t number = 0;
    std::string text;
    std::vector<uint8_t> bytes;
    Nvx::Hw::device_scan_state state;
    // The true passed here, and to the close calls below, asks for log lines. The log still has to
    // be empty at the end, because without a table the operations give up before they log.
    EXPECT_FALSE(adapter.Init(L"COM1", nullptr, true));
    EXPECT_FALSE(adapter.GetInfo(info));
    EXPECT_FALSE(adapter.ReadObject(objects));
    EXPECT_FALSE(adapter.DeleteObject(1));
    EXPECT_FALSE(adapter.WriteObject(binary_object(), {}));
    EXPECT_FALSE(adapter.Close(true));
    EXPECT_FALSE(adapter.CloseNow(true));
    EXPECT_FALSE(adapter.ObjectFindFirst(binary_object(), number));
    EXPECT_FALSE(adapter.FindObjects(binary_object(), numbers));
    EXPECT_FALSE(adapter.SoftRestart(L"COM1"));
    EXPECT_FALSE(adapter.GetNoteData(1, text));
    EXPECT_FALSE(adapter.GetState(state));
    EXPECT_FALSE(adapter.CloseNowByName(L"COM1"));
    EXPECT_FALSE(adapter.ShellCmdOperation("x"));
    EXPECT_FALSE(adapter._process_write_cmd({1, 3, 0, 0}, bytes));
    EXPECT_TRUE(log.Texts().empty());
}

TEST_F(ScriptedAdapter, InitPassesBaudPortAndHookAndLogsOnlyWhenAsked) {
    const char* port = nullptr;
    PF_ByteHook hook = nullptr;
    // A lambda without captures converts to a plain function pointer, so the hook that reaches the
    // library can be compared with this one for identity.
    PF_ByteHook mine = [](uint8_t) {};
    lib_.init = [&](const char* p, PF_ByteHook h) {
        port = p;
        hook = h;
        return true;
    };
    EXPECT_TRUE(adapter_->Init(L"COM7", mine, true));
    EXPECT_EQ(hook, mine);
    EXPECT_TRUE(adapter_->IsInitialized());
    EXPECT_EQ(log_.Texts(),
              (std::vector<std::string>{">>> Nvx::Hw::CPraxoAdapter::Init( COM7 )",
                                        "<<< Nvx::Hw::CPraxoAdapter::Init() result: true"}));
    log_.Clear();
    // The failing half uses a second adapter, since the first is already initialized and could not
    // show that a refused Init leaves IsInitialized() false. The log is cleared again after the
    // constructor has written to it.
    lib_.init = [](const char*, PF_ByteHook) { return false; };
    CPraxoAdapter other(&log_, lib_.Table(), FastAdapterTiming());
    log_.Clear();
    EXPECT_FALSE(other.Init(L"COM8", nullptr, false));
    EXPECT_FALSE(other.IsInitialized());
    EXPECT_TRUE(log_.Texts().empty());
}

TEST_F(ScriptedAdapter, DestructorClosesImmediately) {
    // The adapter was not opened before, and PF_CloseNow is called all the same. As the list must
    // match exactly, this also shows that constructing the adapter made no recorded call.
    adapter_.reset();
    EXPECT_THAT(lib_.Calls(), ElementsAre("PF_CloseNow"));
    EXPECT_EQ(log_.Texts(),
              (std::vector<std::string>{">>> Nvx::Hw::CPraxoAdapter::~CPraxoAdapter()",
                                        "<<< Nvx::Hw::CPraxoAdapter::~CPraxoAdapter()"}));
}

TEST_F(ScriptedAdapter, GetInfoRetriesThreeTimes) {
    const PF_DeviceInfo wire = SampleInfo();
    int calls = 0;
    // A null answer counts as a failed try. Calls 1 and 2 give null and call 3 gives the record,
    // so the last permitted try still succeeds.
    lib_.getInfo = [&]() -> const PF_DeviceInfo* { return ++calls == 3 ? &wire : nullptr; };
    Nvx::Hw::device_info info;
    ASSERT_TRUE(adapter_->GetInfo(info));
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(info.GetSerialNumberText(), "NVX-005-00000042");
    EXPECT_TRUE(log_.Has("<<< Nvx::Hw::CPraxoAdapter::GetInfo() result: true"));
    EXPECT_TRUE(log_.Has("Nvx::Hw::CPraxoAdapter::GetInfo() device info:\r\n" +
                         Nvx::Hw::DumpDeviceInfo(info)));

    // Starting at -10 keeps the counter away from 3, so each answer is null. Three tries take it
    // through -9 and -8 to -7, which proves that GetInfo stops after the third. The failure logs
    // no device dump, just the entry and exit lines.
    calls = -10;
    log_.Clear();
    EXPECT_FALSE(adapter_->GetInfo(info));
    EXPECT_EQ(calls, -7);
    EXPECT_EQ(log_.Texts(),
              (std::vector<std::string>{">>> Nvx::Hw::CPraxoAdapter::GetInfo()",
                                        "<<< Nvx::Hw::CPraxoAdapter::GetInfo() result: false"}));
}

TEST_F(ScriptedAdapter, ReadObjectParsesTheRegistryAsFarAsItsDataGoes) {
    binary_object a;
    a.Type = 2;
    a.strName = "MAIN";
    binary_object b;
    b.Type = 7;
    b.strName = "LOADER";
    // The count says three, the data holds two.
    std::vector<uint8_t> registry = Registry(3, {a, b});
    PF_BinObject record;
    record.ulSize = static_cast<uint32_t>(registry.size());
    record.ulUncompressedSize = 20;  // smaller than ulSize: the buffer takes the larger
    // ReadObject works in two steps: a call with a null buffer returns the record with the sizes,
    // then a second call fills a buffer of the larger size. The capacity must therefore equal
    // registry.size() and not the 20 given as uncompressed size.
    lib_.readObject = [&](uint16_t, void* data, uint32_t capacity) -> const void* {
        if (!data) return &record;
        EXPECT_EQ(capacity, registry.size());
        std::memcpy(data, registry.data(), registry.size());
        return data;
    };
    // Five stale entries go in and two must come out: the result replaces the caller's vector
    // instead of being appended to it.
    std::vector<binary_object> objects(5);
    ASSERT_TRUE(adapter_->ReadObject(objects));
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0].strName, "MAIN");
    EXPECT_EQ(objects[1].Type, 7u);
    // The registry is read as object 0. The first call is the size query with capacity 0, the
    // second one fetches the data.
    EXPECT_THAT(lib_.Calls(), ElementsAre("PF_ReadObject 0",
                                          "PF_ReadObject 0 " + std::to_string(registry.size())));
    EXPECT_TRUE(log_.Has("Nvx::Hw::CPraxoAdapter::ReadObject() binary objects:\r\n" +
                         Nvx::Hw::DumpBinaryObjectList(objects)));
    EXPECT_TRUE(log_.Has("<<< Nvx::Hw::CPraxoAdapter::ReadObject() result: true"));
}

// Each failure is tried three times, and the number of calls shows how far a try got. Stopping
// after the size query gives 3 x 1 = 3 calls, failing at the data read gives 3 x 2 = 6.
TEST_F(ScriptedAdapter, ReadObjectFailingTries) {
    struct Case {
        const char* what;
        uint32_t size;
        uint32_t uncompressed;
        bool dataReadFails;
        size_t expectedCalls;
    };
    const Case cases[] = {
        {"no uncompressed size", 100, 0, false, 3},
        {"data read fails", 100, 100, true, 6},
        // Announced larger than any registry: nothing is allocated or read.
        {"size beyond any registry", 0x7FFFFFFF, 0x7FFFFFFF, false, 3},
    };
    for (const Case& c : cases) {
        // A fresh library for each case starts the call count at zero. The log is the fixture's
        // and is shared by the cases.
        ScriptedLibrary lib;
        CPraxoAdapter adapter(&log_, lib.Table(), FastAdapterTiming());
        PF_BinObject record;
        record.ulSize = c.size;
        record.ulUncompressedSize = c.uncompressed;
        lib.readObject = [&](uint16_t, void* data, uint32_t) -> const void* {
            if (!data) return &record;
            return c.dataReadFails ? nullptr : data;
        };
        std::vector<binary_object> objects;
        EXPECT_FALSE(adapter.ReadObject(objects)) << c.what;
        EXPECT_EQ(lib.CallCount("PF_ReadObject"), c.expectedCalls) << c.what;
    }
    EXPECT_TRUE(log_.Has("<<< Nvx::Hw::CPraxoAdapter::ReadObject() result: false"));
}

// The size check comes before the library call, as the library gets a bare pointer without a
// length and could read past a short buffer. Which size is required depends on the flags.
TEST_F(ScriptedAdapter, WriteObjectRefusesDataShorterThanTheDescriptorAnnounces) {
    int writes = 0;
    lib_.writeObject = [&](PF_BinObject* record, const void*) {
        ++writes;
        EXPECT_EQ(record->Name(), "BLOB");
        return 0;
    };
    binary_object object;
    object.Type = 2;
    object.strName = "BLOB";
    object.ulSize = 10;
    // One byte short of the announced 10: refused, and the write counter stays at 0. Exactly 10
    // bytes pass.
    EXPECT_FALSE(adapter_->WriteObject(object, std::vector<uint8_t>(9)));
    EXPECT_EQ(writes, 0);
    EXPECT_TRUE(adapter_->WriteObject(object, std::vector<uint8_t>(10)));
    EXPECT_EQ(writes, 1);

    // To be compressed: the library reads the plain size.
    object.ulFlags = PF_BinObject::kFlagCompressed;
    // With the compressed flag alone, ulUncompressedSize decides: 10 bytes are refused although
    // ulSize is 10, and 50 are accepted.
    object.ulUncompressedSize = 50;
    EXPECT_FALSE(adapter_->WriteObject(object, std::vector<uint8_t>(10)));
    EXPECT_TRUE(adapter_->WriteObject(object, std::vector<uint8_t>(50)));
    // Already prepared: it travels as it is, ulSize bytes.
    object.ulFlags |= PF_BinObject::kFlagPrepared;
    EXPECT_TRUE(adapter_->WriteObject(object, std::vector<uint8_t>(10)));
    // Five attempts in all: 10 plain, 50 to be compressed and 10 prepared bytes were written,
    // while the 9 plain and the 10 to be compressed were refused, hence two false results in the
    // log.
    EXPECT_EQ(writes, 3);
    EXPECT_EQ(log_.Count("<<< Nvx::Hw::CPraxoAdapter::WriteObject() result: false"), 2u);
    EXPECT_TRUE(log_.Has(">>> Nvx::Hw::CPraxoAdapter::WriteObject() binary object:\r\n" +
                         Nvx::Hw::DumpBinaryObject(object, 1)));
}

// The number decides the outcome. 0x8001 has bit 15 set, so nothing was found and the caller's 77
// stays; 12 has it clear and counts as found, even though the call returns -1 both times.
TEST_F(ScriptedAdapter, FindFirstReportsFoundByBit15) {
    uint16_t answer = 0x8001;
    lib_.findFirst = [&](uint16_t* n, const PF_BinObject* pattern) {
        // The adapter presets the number to 0xFFFF. Bit 15 is then already set, so a library that
        // leaves the number alone is read as not found.
        EXPECT_EQ(*n, 0xFFFF);
        EXPECT_EQ(pattern->Type, 2);
        *n = answer;
        return -1;  // the result is not what counts
    };
    binary_object pattern;
    pattern.Type = 2;
    uint16_t number = 77;
    EXPECT_FALSE(adapter_->ObjectFindFirst(pattern, number));
    EXPECT_EQ(number, 77);
    answer = 12;
    EXPECT_TRUE(adapter_->ObjectFindFirst(pattern, number));
    EXPECT_EQ(number, 12);
    EXPECT_TRUE(log_.Has("Nvx::Hw::CPraxoAdapter::ObjectFindFirst() binary object number: 12"));
    EXPECT_EQ(log_.Count("<<< Nvx::Hw::CPraxoAdapter::ObjectFindFirst() result: false"), 1u);
}

// FindObjects must come to an end whatever find-next answers, and it reports true in each of these
// cases because find-first delivered 12.
TEST_F(ScriptedAdapter, FindObjectsEndings) {
    struct Case {
        const char* what;
        std::function<int(uint16_t*)> next;
        std::string numbers;
    };
    // The lambdas below share this counter by reference, so the loop sets it back to 0 before each
    // case.
    int count = 0;
    const Case cases[] = {
        {"not found any more",
         [&](uint16_t* n) {
             *n = ++count < 2 ? 13 : 0x8000;
             return 0;
         },
         "12;13;"},
        {"find-next stops answering",
         [&](uint16_t* n) {
             *n = 20;
             return ++count < 2 ? 0 : -1;
         },
         "12;20;"},
        {"keeps answering found with one number",
         [&](uint16_t* n) {
             *n = 30;
             return 0;
         },
         "12;30;"},
        {"keeps answering found with new numbers",
         [&](uint16_t* n) {
             *n = static_cast<uint16_t>(count++ % 0x8000);
             return 0;
         },
         ""},
    };
    for (const Case& c : cases) {
        ScriptedLibrary lib;
        RecordingLogClient log;
        CPraxoAdapter adapter(&log, lib.Table(), FastAdapterTiming());
        count = 0;
        lib.findFirst = [](uint16_t* n, const PF_BinObject*) {
            *n = 12;
            return 0;
        };
        lib.findNext = c.next;
        std::set<uint16_t> numbers;
        EXPECT_TRUE(adapter.FindObjects(binary_object(), numbers)) << c.what;
        EXPECT_TRUE(log.Has("<<< Nvx::Hw::CPraxoAdapter::FindObjects() result: true")) << c.what;
        // An empty text marks the case where the logged list is not compared and the number of
        // calls is checked instead.
        if (!c.numbers.empty()) {
            EXPECT_TRUE(log.Has("Nvx::Hw::CPraxoAdapter::FindObjects() binary object numbers: " +
                                c.numbers))
                << c.what;
        } else {
            EXPECT_LE(lib.CallCount("PF_ObjectFindNext"), 0x8000u) << c.what;
        }
    }

    // When find-first finds nothing, the result is false, the set stays empty and find-next is not
    // called at all.
    lib_.findFirst = [](uint16_t* n, const PF_BinObject*) {
        *n = 0xFFFF;
        return -1;
    };
    std::set<uint16_t> numbers;
    EXPECT_FALSE(adapter_->FindObjects(binary_object(), numbers));
    EXPECT_TRUE(numbers.empty());
    EXPECT_EQ(lib_.CallCount("PF_ObjectFindNext"), 0u);
    EXPECT_TRUE(log_.Has("<<< Nvx::Hw::CPraxoAdapter::FindObjects() result: false"));
}

TEST_F(ScriptedAdapter, FindObjectsAddsToTheCallersNumbersWithoutTakingThemForRepeats) {
    lib_.findFirst = [](uint16_t* n, const PF_BinObject*) {
        *n = 12;
        return 0;
    };
    const uint16_t answers[] = {13, 14, 0x8000};
    size_t next = 0;
    lib_.findNext = [&](uint16_t* n) {
        *n = answers[std::min(next++, std::size(answers) - 1)];
        return 0;
    };
    // 13 is in the caller's set before the search and is also the first find-next answer. If
    // repeats were looked up in this set, the search would end there and 14 would be missing from
    // the result.
    std::set<uint16_t> numbers = {3, 13};
    ASSERT_TRUE(adapter_->FindObjects(binary_object(), numbers));
    EXPECT_EQ(numbers, (std::set<uint16_t>{3, 12, 13, 14}));
    EXPECT_TRUE(
        log_.Has("Nvx::Hw::CPraxoAdapter::FindObjects() binary object numbers: 3;12;13;14;"));
}

TEST_F(ScriptedAdapter, GetStateLogsAChangeOnceAndKeepsTheRecordOnFailure) {
    PF_DeviceState wire;
    wire.devClass = 2;
    wire.usScanCount = 4;
    wire.ulFlags = 0x10;
    lib_.getState = [&] { return &wire; };
    Nvx::Hw::device_scan_state state;
    ASSERT_TRUE(adapter_->GetState(state));
    // The second read returns the same state, so it adds entry and exit lines but no second dump
    // of the status.
    ASSERT_TRUE(adapter_->GetState(state));
    EXPECT_EQ(state.usScanCount, 4);
    EXPECT_EQ(log_.Count("Nvx::Hw::CPraxoAdapter::GetState() device status changed:\r\n" +
                         Nvx::Hw::DumpDeviceStatus(state)),
              1u);
    // The entry and exit lines carry level 123 and the status dump level 23, so the frequent lines
    // can be told apart from the real change.
    for (const LogRecord& r : log_.Records()) {
        if (r.text.rfind(">>> ", 0) == 0 || r.text.rfind("<<< ", 0) == 0)
            EXPECT_EQ(r.level, 123u) << r.text;
        else
            EXPECT_EQ(r.level, 23u) << r.text;
    }

    lib_.getState = [] { return nullptr; };
    // A value the library did not deliver: if it is still 99 after the failure, the caller's
    // record was left alone. LastState() likewise keeps the 4 of the last good read.
    state.usScanCount = 99;
    EXPECT_FALSE(adapter_->GetState(state));
    EXPECT_EQ(state.usScanCount, 99);
    // Two successful reads took one call each and the failed one took three tries: 2 + 3 = 5.
    EXPECT_EQ(lib_.CallCount("PF_GetState"), 5u);
    EXPECT_EQ(adapter_->LastState().usScanCount, 4);
}

// The state read at the start chooses the path. Flag 0x10 marks an emulated port, which is closed
// and opened again after the restart if a port name was given; otherwise the port stays open. The
// expected lists fix the order of the calls too.
TEST_F(ScriptedAdapter, SoftRestartPaths) {
    struct Case {
        const char* what;
        uint32_t flags;
        bool withPort;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"physical port", 0, true, {"PF_GetState", "PF_SoftRestart", "PF_GetInfo"}},
        {"emulated port without a name",
         0x10,
         false,
         {"PF_GetState", "PF_SoftRestart", "PF_GetInfo"}},
        {"emulated port reopened",
         0x10,
         true,
         {"PF_GetState", "PF_SoftRestart", "PF_Close", "PF_Init COM4", "PF_GetInfo"}},
    };
    const PF_DeviceInfo info = SampleInfo();
    for (const Case& c : cases) {
        ScriptedLibrary lib;
        RecordingLogClient log;
        CPraxoAdapter adapter(&log, lib.Table(), FastAdapterTiming());
        PF_DeviceState state;
        state.ulFlags = c.flags;
        lib.getState = [&] { return &state; };
        lib.getInfo = [&] { return &info; };
        EXPECT_TRUE(c.withPort ? adapter.SoftRestart(L"COM4") : adapter.SoftRestart()) << c.what;
        EXPECT_EQ(lib.Calls(), c.calls) << c.what;
        EXPECT_TRUE(log.Has(
            c.flags
                ? "<<< Nvx::Hw::CPraxoAdapter::SoftRestart() the emulation of a COM-port is used"
                : "<<< Nvx::Hw::CPraxoAdapter::SoftRestart() the phisical COM-port is detected"))
            << c.what;
        EXPECT_TRUE(log.Has("<<< Nvx::Hw::CPraxoAdapter::SoftRestart() result: true")) << c.what;
    }
}

TEST_F(ScriptedAdapter, SoftRestartFailures) {
    PF_DeviceState state;
    state.ulFlags = 0x10;
    // getState is not scripted yet, so the state cannot be read and the restart command must not
    // be sent.
    EXPECT_FALSE(adapter_->SoftRestart(L"COM4"));
    EXPECT_TRUE(
        log_.Has("<<< Nvx::Hw::CPraxoAdapter::SoftRestart() result: false. Failure of GetInfo()"));
    EXPECT_EQ(lib_.CallCount("PF_SoftRestart"), 0u);

    lib_.getState = [&] { return &state; };
    // A restart the library rejects must leave the port open: no PF_Close follows.
    lib_.softRestart = [] { return -1; };
    EXPECT_FALSE(adapter_->SoftRestart(L"COM4"));
    EXPECT_EQ(lib_.CallCount("PF_Close"), 0u);
    EXPECT_TRUE(log_.Has("<<< Nvx::Hw::CPraxoAdapter::SoftRestart() result: false"));

    lib_.softRestart = [] { return 0; };
    lib_.init = [](const char*, PF_ByteHook) { return false; };
    // The restart and the close went through but the port did not open again, so the adapter must
    // not go on reporting itself as initialized.
    EXPECT_FALSE(adapter_->SoftRestart(L"COM4"));
    EXPECT_FALSE(adapter_->IsInitialized());
    EXPECT_TRUE(
        log_.Has("<<< Nvx::Hw::CPraxoAdapter::SoftRestart() result. Failure to re-init COM-port"));

    // The device never answers again: polled until the limit, then false.
    lib_.init = [](const char*, PF_ByteHook) { return true; };
    // The count is taken first because the call list covers the whole test. More than one further
    // PF_GetInfo shows that the adapter asked repeatedly before giving up.
    const size_t before = lib_.CallCount("PF_GetInfo");
    EXPECT_FALSE(adapter_->SoftRestart(L"COM4"));
    EXPECT_GT(lib_.CallCount("PF_GetInfo"), before + 1);
}

TEST_F(ScriptedAdapter, SoftRestartSwitchesTheLogBackToTheUartOnceThatWasDone) {
    const PF_DeviceInfo info = SampleInfo();
    PF_DeviceState state;
    lib_.getState = [&] { return &state; };
    lib_.getInfo = [&] { return &info; };
    lib_.shell = [](const char*) { return 1; };
    // No switch to the UART has been made yet, so this restart sends no shell command.
    ASSERT_TRUE(adapter_->SoftRestart());
    EXPECT_TRUE(lib_.shellTexts.empty());

    EXPECT_TRUE(adapter_->_restore_uart_log());
    EXPECT_FALSE(adapter_->IsUartLogPending());
    EXPECT_TRUE(adapter_->_restore_uart_log());  // nothing left to do
    EXPECT_EQ(lib_.shellTexts, std::vector<std::string>{"swdbgout uart"});
    // After the earlier successful switch, a restart sends the command again by itself. That makes
    // two texts in total: one from the first _restore_uart_log() and one from here, as the second
    // call to it sent nothing.
    ASSERT_TRUE(adapter_->SoftRestart());
    EXPECT_EQ(lib_.shellTexts, (std::vector<std::string>{"swdbgout uart", "swdbgout uart"}));
}

TEST_F(ScriptedAdapter, RestoreUartLogStaysPendingWhenTheShellFails) {
    // Without a scripted shell answer the command fails, and the switch must stay marked as
    // outstanding instead of being taken as done.
    EXPECT_FALSE(adapter_->_restore_uart_log());
    EXPECT_TRUE(adapter_->IsUartLogPending());
}

// A read that fails with -1 is tried again, and a successful read is followed by one more call
// with number 0. The note number goes out with bit 15 set: 5 | 0x8000 = 32773.
TEST_F(ScriptedAdapter, GetNoteData) {
    const uint8_t note[] = {'n', 'o', 't', 'e', 0};
    int tries = 0;
    lib_.getNoteData = [&](uint16_t, PF_NoteDataHeader* header) {
        // Answers a call that brings no header before the code below counts it as a try or writes
        // through the pointer.
        if (!header) return 0;
        if (++tries < 2) return -1;  // a failed try, retried
        header->size = 5;
        header->data = note;
        return 5;
    };
    std::string bytes = "old";
    ASSERT_TRUE(adapter_->GetNoteData(5, bytes));
    // The explicit length 5 keeps the closing zero byte in the comparison: the note arrives with
    // all its bytes and replaces the old text.
    EXPECT_EQ(bytes, std::string("note\0", 5));
    EXPECT_THAT(lib_.Calls(),
                ElementsAre("PF_GetNoteData 32773", "PF_GetNoteData 32773", "PF_GetNoteData 0"));
    EXPECT_TRUE(log_.Has(">>> Nvx::Hw::CPraxoAdapter::GetNoteData( 5 )"));

    ScriptedLibrary lib;
    CPraxoAdapter adapter(&log_, lib.Table(), FastAdapterTiming());
    // Unlike -1, this answer is not retried: one call and the read is over. The text from the
    // earlier read is cleared, so a failure leaves the caller no stale note.
    lib.getNoteData = [](uint16_t, PF_NoteDataHeader*) { return -10000; };
    EXPECT_FALSE(adapter.GetNoteData(1, bytes));
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(lib.CallCount("PF_GetNoteData"), 1u);
    EXPECT_TRUE(log_.Has("<<< Nvx::Hw::CPraxoAdapter::GetNoteData() result: false"));
}

TEST_F(ScriptedAdapter, ClosingInItsThreeWays) {
    Open();
    EXPECT_TRUE(adapter_->IsCloseNowMode());
    // The result is false, yet the adapter counts as closed afterwards, so callers cannot use this
    // result to tell whether the port is still open. Nothing is logged here even though logging
    // was requested.
    EXPECT_FALSE(adapter_->CloseNow(true));  // the immediate close always answers -1
    EXPECT_FALSE(adapter_->IsInitialized());
    EXPECT_TRUE(log_.Texts().empty());

    Open();
    adapter_->SetCloseNowMode(false);
    // With the mode switched off, CloseNow takes the ordinary path: it calls PF_Close, logs under
    // the name Close() and returns that call's result.
    EXPECT_TRUE(adapter_->CloseNow(true));
    EXPECT_FALSE(adapter_->IsInitialized());
    EXPECT_EQ(log_.Texts(),
              (std::vector<std::string>{">>> Nvx::Hw::CPraxoAdapter::Close()",
                                        "<<< Nvx::Hw::CPraxoAdapter::Close() result: true"}));
    EXPECT_THAT(lib_.Calls(),
                ElementsAre("PF_Init COM3", "PF_CloseNow", "PF_Init COM3", "PF_Close"));

    Open();
    // A failed close by name leaves the adapter initialized; the successful one for COM3 below
    // ends that.
    EXPECT_FALSE(adapter_->CloseNowByName(L"COM9"));
    EXPECT_TRUE(adapter_->IsInitialized());
    lib_.closeNowByName = [](const char* port) { return std::string(port) == "COM3" ? 0 : -1; };
    EXPECT_TRUE(adapter_->CloseNowByName(L"COM3"));
    EXPECT_FALSE(adapter_->IsInitialized());
    EXPECT_TRUE(log_.Has("<<< Nvx::Hw::CPraxoAdapter::CloseNowByName() result: true"));
}

// Set by a thread that has to wait for the link held by another.
platform::Event g_linkWaited{platform::Event::Mode::AutoReset};
// The hook is a plain function without state of its own, so it reports through the global event.
void OnLinkWait() { g_linkWaited.Set(); }

// While a test holds it, a thread that wants the link tells the test that it
// is waiting for it.
struct LinkWaitWatch {
    LinkWaitWatch() {
        // Drops a signal left over from an earlier watch, before the hook can set a new one.
        // Otherwise OtherThreadWaits() could return at once without any thread waiting.
        g_linkWaited.Reset();
        CPraxoAdapter::SetLinkWaitHook(OnLinkWait);
    }
    ~LinkWaitWatch() { CPraxoAdapter::SetLinkWaitHook(nullptr); }
    // Generous: the other thread only has to be scheduled once.
    bool OtherThreadWaits() { return g_linkWaited.Wait(10s); }
};

TEST_F(ScriptedAdapter, OneLockKeepsOtherThreadsOutOfTheLibrary) {
    // A task holds the link for its session; the removal handling on another
    // thread must wait for it rather than run inside the library meanwhile.
    Open();
    std::atomic<bool> sessionInside{false};
    std::atomic<bool> overlapped{false};
    lib_.closeNowByName = [&](const char*) {
        // Runs on the removal thread inside the library call and notes whether the session was
        // still going on at that moment.
        if (sessionInside) overlapped = true;
        return 0;
    };
    // Declared outside the block so that it can be joined after the link is released. Joining
    // while the session still holds the link would block both threads for good.
    std::thread removal;
    {
        LinkWaitWatch watch;
        auto session = CPraxoAdapter::LockLink();
        sessionInside = true;
        removal = std::thread([&] { adapter_->CloseNowByName(L"COM3"); });
        // An EXPECT and not an ASSERT: returning early would destroy a thread that has not been
        // joined, which ends the whole program.
        EXPECT_TRUE(watch.OtherThreadWaits());
        EXPECT_EQ(lib_.CallCount("PF_CloseNowByName"), 0u);
        // Cleared while the link is still held, so the removal call that follows the release is
        // not taken for an overlap.
        sessionInside = false;
    }
    removal.join();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(lib_.CallCount("PF_CloseNowByName"), 1u);
}

// Checks for each listed operation that it makes no library call while another thread holds the
// link, and that it does make one once the link is free.
TEST_F(ScriptedAdapter, EveryOperationWaitsForTheLinkHeldByAnotherThread) {
    Open();
    const PF_DeviceInfo info = SampleInfo();
    PF_DeviceState state;
    // These answers let SoftRestart run through to its end instead of stopping at the state read
    // or polling until its limit.
    lib_.getInfo = [&] { return &info; };
    lib_.getState = [&] { return &state; };
    lib_.shell = [](const char*) { return 1; };
    Nvx::Hw::device_info infoOut;
    Nvx::Hw::device_scan_state stateOut;
    std::vector<binary_object> objects;
    std::set<uint16_t> numbers;
    uint16_t number = 0;
    std::string text;
    // Each entry must reach the library at least once when it runs. For _restore_uart_log that
    // holds while the switch is outstanding; a second run after a success would make no call and
    // fail the last check.
    const std::pair<const char*, std::function<void()>> operations[] = {
        {"Init", [&] { adapter_->Init(L"COM3", nullptr, false); }},
        {"GetInfo", [&] { adapter_->GetInfo(infoOut); }},
        {"ReadObject", [&] { adapter_->ReadObject(objects); }},
        {"DeleteObject", [&] { adapter_->DeleteObject(1); }},
        {"WriteObject", [&] { adapter_->WriteObject(binary_object(), {}); }},
        {"Close", [&] { adapter_->Close(false); }},
        {"CloseNow", [&] { adapter_->CloseNow(false); }},
        {"ObjectFindFirst", [&] { adapter_->ObjectFindFirst(binary_object(), number); }},
        {"FindObjects", [&] { adapter_->FindObjects(binary_object(), numbers); }},
        {"SoftRestart", [&] { adapter_->SoftRestart(); }},
        {"GetNoteData", [&] { adapter_->GetNoteData(1, text); }},
        {"GetState", [&] { adapter_->GetState(stateOut); }},
        {"CloseNowByName", [&] { adapter_->CloseNowByName(L"COM3"); }},
        {"ShellCmdOperation", [&] { adapter_->ShellCmdOperation("x"); }},
        {"DeleteFirmware", [&] { adapter_->DeleteFirmware(); }},
        {"_restore_uart_log", [&] { adapter_->_restore_uart_log(); }},
        {"LogCtl", [&] { adapter_->LogCtl(true); }},
        {"ExecuteCommand", [&] { adapter_->ExecuteCommand("q", text); }},
    };
    for (const auto& [name, operation] : operations) {
        // Opens the port again for each entry, because the closing operations leave the adapter
        // uninitialized. The call count is taken after this, so PF_Init is not counted as the
        // operation's work.
        ASSERT_TRUE(adapter_->Init(L"COM3", nullptr, false));
        const size_t before = lib_.Calls().size();
        std::thread other;
        {
            LinkWaitWatch watch;
            auto session = CPraxoAdapter::LockLink();
            other = std::thread(operation);
            EXPECT_TRUE(watch.OtherThreadWaits()) << name << " did not wait for the link";
            EXPECT_EQ(lib_.Calls().size(), before) << name << " ran inside another's session";
        }
        // Waits for the operation to finish before its calls are counted and before the next entry
        // uses the same adapter and output variables.
        other.join();
        EXPECT_GT(lib_.Calls().size(), before) << name;
    }
}
