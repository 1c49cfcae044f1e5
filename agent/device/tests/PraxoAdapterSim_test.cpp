// The adapter over the real device link library, on a pseudo-terminal with
// the simulated device at the other end: information, the object registry,
// object write, find and delete, note data, the restart with its waits and
// every adapter command, the raw channel included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "agent/device/DeviceDumps.h"
#include "agent/device/PraxoAdapter.h"
#include "agent/device/tests/AdapterTestSupport.h"
#include "device_link/Frame.h"
#include "platform/PortNamespace.h"
#include "tools/praxo-sim/SimDevice.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Nvx::Hw::binary_object;
using Nvx::Hw::CPraxoAdapter;

namespace {

// Changes only the find wait in the shared simulator settings. SetUp passes the result to the
// library before Init, so the link opens with these times.
PraxoLibSettings FastLibrary() {
    PraxoLibSettings s = FastSimLibrarySettings();
    s.commands.findReply = 100ms;  // a find may still end in the device's silence
    return s;
}

// The 2000 ms answer limit leaves ample room for the 50 ms of restart silence that SetUp gives the
// device.
Nvx::Hw::AdapterTiming SimAdapterTiming() {
    Nvx::Hw::AdapterTiming t = FastSimAdapterTiming();
    t.restartAnswerLimit = 2000ms;
    return t;
}

// Gives a repeatable pattern that depends on the seed, so a test can compare contents. Seed 1
// starts 1, 6, 11, 3, and the values repeat after 13 bytes.
std::vector<uint8_t> Bytes(size_t size, uint8_t seed) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>((i * 31 + seed) % 13);
    return data;
}

// The type is added to the version, so type 2 yields 0x01000002, the value the registry test
// expects back.
PF_BinObject Record(uint8_t type, const std::string& name) {
    PF_BinObject record;
    record.Type = type;
    record.SetName(name);
    record.ulVersion = 0x01000000u + type;
    return record;
}

// Builds a new simulator, device and open adapter for each test. Members are destroyed in reverse
// order of declaration, so the adapter goes before the log it points to, and the device before the
// simulator it was built on.
class AdapterOverSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array is needed, since mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/kelm-adapter-XXXXXX";
        base_ = ::mkdtemp(tmpl);
        ::setenv("KELM_RUNTIME_DIR", (base_ / "rt").c_str(), 1);
        device_ = std::make_unique<SimDevice>(sim_);
        device_->SetRestartSilence(50ms);
        PF_DeviceInfo info;
        info.ulDevID = 77;
        info.devClass = 3;
        std::memcpy(info.strName.data(), "NVX", 3);
        info.ulSoftwareVersion = 0x01020003;
        // The top byte holds 5 and the low 24 bits hold 1234. Together with the name above, that
        // reads as NVX-005-00001234.
        info.ulSerialNum = (5u << 24) | 1234;
        device_->SetInfo(info);
        sim_.Start();
        // Makes COM3 a name for the simulator's end of the pseudo-terminal, so Init(L"COM3") in
        // the tests reaches the simulated device.
        platform::SetPortLink("COM3", sim_.SlavePath(), "USB\\VID_10C4&PID_EA60");

        adapter_ = std::make_unique<CPraxoAdapter>(&log_, SimAdapterTiming());
        // A fatal failure here skips the test body but not TearDown, which copes with an adapter
        // that was never opened.
        ASSERT_TRUE(adapter_->IsBound());
        PraxoLibConfigure(FastLibrary());
        ASSERT_TRUE(adapter_->Init(L"COM3", nullptr, true));
    }

    void TearDown() override {
        // The adapter goes first, while the simulator still runs at the other end. The temporary
        // directory is removed last.
        adapter_.reset();  // closes the link at once
        sim_.Stop();
        fs::remove_all(base_);
    }

    fs::path base_;
    RecordingLogClient log_;
    PraxoSimulator sim_;
    std::unique_ptr<SimDevice> device_;
    std::unique_ptr<CPraxoAdapter> adapter_;
};

}  // namespace

TEST_F(AdapterOverSimulator, InformationAndState) {
    Nvx::Hw::device_info info;
    ASSERT_TRUE(adapter_->GetInfo(info));
    EXPECT_EQ(info.ulDevID, 77u);
    // The serial parts are padded with zeros to three and eight digits, while the version
    // 0x01020003 prints without padding.
    EXPECT_EQ(info.GetSerialNumberText(), "NVX-005-00001234");
    EXPECT_EQ(info.GetSoftwareVersionText(), "1.2.3");

    PF_DeviceState wire;
    wire.usScanCount = 3;
    wire.ulFlags = 0x10;
    // Set after Init has opened the link, so the expected values cannot come from anything read
    // while opening it.
    device_->SetState(wire);
    Nvx::Hw::device_scan_state state;
    ASSERT_TRUE(adapter_->GetState(state));
    EXPECT_EQ(state.usScanCount, 3);
    EXPECT_EQ(state.ulFlags, 0x10u);
    EXPECT_TRUE(log_.Has("<<< Nvx::Hw::CPraxoAdapter::GetInfo() result: true"));
}

TEST_F(AdapterOverSimulator, ObjectRegistry) {
    // Starts with three stale entries: reading an empty registry must succeed and also clear what
    // the caller's list held before.
    std::vector<binary_object> objects(3);
    ASSERT_TRUE(adapter_->ReadObject(objects));
    EXPECT_TRUE(objects.empty());

    device_->AddObject(Record(2, "MAIN"), Bytes(100, 1));
    // A name of 32 characters is one more than comes back, 31. Type 0xE4 has its top bit set, so a
    // type read as a signed byte would not match.
    device_->AddObject(Record(0xE4, std::string(32, 'X')), Bytes(7, 2));
    ASSERT_TRUE(adapter_->ReadObject(objects));
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0].strName, "MAIN");
    EXPECT_EQ(objects[0].ulSize, 100u);
    EXPECT_EQ(objects[0].ulVersion, 0x01000002u);
    EXPECT_EQ(objects[1].Type, 0xE4u);
    EXPECT_EQ(objects[1].strName, std::string(31, 'X'));
    // Listing the registry reports an object's size but does not fetch its contents.
    EXPECT_TRUE(objects[1].data.empty());
    EXPECT_TRUE(log_.Has("Nvx::Hw::CPraxoAdapter::ReadObject() binary objects:\r\n" +
                         Nvx::Hw::DumpBinaryObjectList(objects)));
}

TEST_F(AdapterOverSimulator, WriteFindAndDeleteObjects) {
    // The number is kept because the write below adds a second object with the same type and name,
    // and only the number tells them apart.
    const uint16_t old = device_->AddObject(Record(2, "MAIN"), Bytes(100, 1));
    device_->AddObject(Record(5, "EXT"), Bytes(10, 2));

    binary_object object;
    object.Type = 2;
    object.strName = "MAIN";
    object.ulVersion = 0x01020004;
    object.ulUncompressedSize = 5000;
    object.ulFlags = PF_BinObject::kFlagCompressed;
    // The caller hands over the plain 5000 bytes even though the object is flagged as compressed.
    // The check on the device's plain contents compares against these same bytes.
    const std::vector<uint8_t> data = Bytes(5000, 3);
    ASSERT_TRUE(adapter_->WriteObject(object, data));

    binary_object pattern;
    pattern.Type = 2;
    std::set<uint16_t> numbers;
    ASSERT_TRUE(adapter_->FindObjects(pattern, numbers));
    // Writing MAIN does not replace the older MAIN, so both match type 2, while EXT with type 5
    // stays out. The set is ordered, so its first number is the lower one, that of the older
    // object.
    ASSERT_EQ(numbers.size(), 2u);
    EXPECT_EQ(*numbers.begin(), old);

    // The old object has to go before the lookup by name, which could otherwise return either
    // MAIN.
    ASSERT_TRUE(adapter_->DeleteObject(old));
    EXPECT_EQ(device_->Objects().count(old), 0u);
    const auto written = device_->ObjectNamed("MAIN");
    ASSERT_TRUE(written);
    EXPECT_EQ(written->plain, data);

    pattern.Type = 9;
    numbers.clear();
    // A search without a match is reported as false, not as success with an empty set.
    EXPECT_FALSE(adapter_->FindObjects(pattern, numbers));
}

TEST_F(AdapterOverSimulator, FindObjectsEndsOnADeviceThatKeepsAnsweringFound) {
    device_->AddObject(Record(2, "A"), Bytes(4, 1));
    device_->AddObject(Record(2, "B"), Bytes(4, 2));
    // The device now never signals the end of a search, so the adapter has to stop by itself. It
    // still reports success, with one number although two objects match.
    device_->SetEndlessFind(true);
    binary_object pattern;
    pattern.Type = 2;
    std::set<uint16_t> numbers;
    EXPECT_TRUE(adapter_->FindObjects(pattern, numbers));
    EXPECT_EQ(numbers.size(), 1u);
}

TEST_F(AdapterOverSimulator, NoteDataAsksForTheMarkedIndex) {
    device_->SetNoteData({'s', 'c', 'a', 'n', 0, 1});
    std::string bytes;
    ASSERT_TRUE(adapter_->GetNoteData(5, bytes));
    // The explicit length of 6 matters: without it the expected string would end at the zero byte,
    // and the test could not show that such bytes survive.
    EXPECT_EQ(bytes, std::string("scan\0\1", 6));
    // A local copy keeps both iterators in the search below on the same list.
    const SimRecords records = sim_.Records();
    const auto request =
        std::find_if(records.received.begin(), records.received.end(),
                     [](const SimFrame& f) { return f.type == PF_CMD_GET_NOTE_DATA; });
    // Must be fatal, since the next line dereferences the iterator.
    ASSERT_NE(request, records.received.end());
    // Index 5 travels as 0x8005, the index with its top bit set, low byte first: 05 80.
    EXPECT_EQ(request->payload, (SimBytes{0x05, 0x80}));
}

TEST_F(AdapterOverSimulator, SoftRestartReopensAnEmulatedPortAndWaitsForTheDevice) {
    PF_DeviceState state;
    state.ulFlags = 0x10;
    device_->SetState(state);
    ASSERT_TRUE(adapter_->SoftRestart(L"COM3"));
    // The device counts its restarts, so this shows that the command arrived and was carried out
    // once.
    EXPECT_EQ(device_->Restarts(), 1);
    EXPECT_TRUE(adapter_->IsInitialized());
    EXPECT_TRUE(log_.Has(">>> Nvx::Hw::CPraxoAdapter::Init( COM3 )"));
    EXPECT_TRUE(log_.Has("<<< Nvx::Hw::CPraxoAdapter::SoftRestart() result: true"));
    Nvx::Hw::device_info info;
    // A real exchange shows that the link carries commands again, which the initialized state
    // alone would not.
    EXPECT_TRUE(adapter_->GetInfo(info));
}

TEST_F(AdapterOverSimulator, SoftRestartFailsWhenTheDeviceStaysSilent) {
    Nvx::Hw::AdapterTiming timing = SimAdapterTiming();
    timing.restartAnswerLimit = 400ms;
    // The assignment destroys the old adapter and so closes its link before Init below opens COM3
    // again.
    adapter_ = std::make_unique<CPraxoAdapter>(&log_, timing);
    ASSERT_TRUE(adapter_->Init(L"COM3", nullptr, false));
    // Ten seconds of silence against the 400 ms limit: the wait must run out, and the restart must
    // report failure.
    device_->SetRestartSilence(10s);
    EXPECT_FALSE(adapter_->SoftRestart());
    EXPECT_TRUE(log_.Has("<<< Nvx::Hw::CPraxoAdapter::SoftRestart() result: false"));
}

TEST_F(AdapterOverSimulator, ShellCommands) {
    EXPECT_TRUE(adapter_->LogCtl(true));
    EXPECT_TRUE(adapter_->_restore_uart_log());
    EXPECT_TRUE(adapter_->DeleteFirmware());
    // The success of the three calls does not show that the device has read them, so wait for
    // three shell frames, at most 2 s, before comparing the texts and their order.
    EXPECT_TRUE(sim_.WaitUntil(
        [](const SimRecords& r) { return r.CountReceived(PF_CMD_SHELL) >= 3; }, 2000ms));
    EXPECT_EQ(device_->ShellTexts(),
              (std::vector<std::string>{"swdbgout usb", "swdbgout uart", "create"}));
}

TEST_F(AdapterOverSimulator, BlacklistReplacesTheOldOne) {
    // Type 8 marks a blacklist here. The update must remove this one although its name differs
    // from the new one's, and must leave MAIN of type 2 alone.
    device_->AddObject(Record(8, "OLD_LIST"), Bytes(20, 4));
    device_->AddObject(Record(2, "MAIN"), Bytes(20, 5));
    const fs::path file = base_ / "list.blist";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // adapter reads it.
    std::ofstream(file, std::ios::binary) << "0123456789ABCDEF";
    ASSERT_TRUE(adapter_->UpdateBlacklist(file.wstring()));
    std::vector<std::string> lists;
    for (const auto& [number, object] : device_->Objects()) {
        if (object.record.Type == 8) lists.push_back(object.record.Name());
    }
    // Exactly one entry proves both halves: the old list is gone, and the new one is stored under
    // a fixed name, not the file's.
    EXPECT_EQ(lists, std::vector<std::string>{"BLACKLIST_DEFAULT"});
    const auto list = device_->ObjectNamed("BLACKLIST_DEFAULT");
    ASSERT_TRUE(list);
    EXPECT_EQ(std::string(list->plain.begin(), list->plain.end()), "0123456789ABCDEF");
    EXPECT_TRUE(device_->ObjectNamed("MAIN"));
}

TEST_F(AdapterOverSimulator, RawChannelReplies) {
    // One scripted answer of the device with the expected outcome. The request count shows the
    // retries: one request when the first reply is accepted, three when none is.
    struct Case {
        const char* what;
        std::function<std::vector<SimFrame>(const SimBytes&)> script;
        bool ok;
        std::string reply;
        size_t requests;
    };
    const Case cases[] = {
        {"the right reply",
         [](const SimBytes& r) {
             // A valid reply repeats the first four bytes of the request, the code, and then
             // carries the text.
             SimBytes reply(r.begin(), r.begin() + 4);
             for (char c : std::string("pong")) reply.push_back(static_cast<uint8_t>(c));
             return std::vector<SimFrame>{{PF_CMD_RAW, reply}};
         },
         true, "pong", 1},
        {"code only",
         [](const SimBytes& r) {
             // The bare code is a complete answer, so the call succeeds and empties the caller's
             // string.
             return std::vector<SimFrame>{{PF_CMD_RAW, SimBytes(r.begin(), r.begin() + 4)}};
         },
         true, "", 1},
        {"a wrong code",
         [](const SimBytes&) {
             // Only the first byte differs from the request's code 1, 3, 0, 0, and that is enough
             // to reject the reply.
             return std::vector<SimFrame>{{PF_CMD_RAW, {2, 3, 0, 0, 'x'}}};
         },
         false, "kept", 3},
        {"a short reply",
         [](const SimBytes&) {
             // Two bytes cannot hold the four-byte code, even though they match its start.
             return std::vector<SimFrame>{{PF_CMD_RAW, {1, 3}}};
         },
         false, "kept", 3},
        {"a foreign frame only",
         [](const SimBytes& r) {
             // The payload echoes the right code, but the frame type is not the raw one, so it
             // does not count as an answer.
             return std::vector<SimFrame>{{0x90, r}};
         },
         false, "kept", 3},
        {"no reply", [](const SimBytes&) { return std::vector<SimFrame>{}; }, false, "kept", 3},
    };
    for (const Case& c : cases) {
        device_->SetRawScript(c.script);
        // The device's list of requests grows over the cases, so each case counts from here.
        const size_t before = device_->RawRequests().size();
        // A marker text: a failed command must leave the caller's string untouched.
        std::string reply = "kept";
        EXPECT_EQ(adapter_->ExecuteCommand("ping", reply), c.ok) << c.what;
        EXPECT_EQ(reply, c.reply) << c.what;
        const auto requests = device_->RawRequests();
        ASSERT_EQ(requests.size() - before, c.requests) << c.what;
        EXPECT_EQ(requests.back(), (SimBytes{1, 3, 0, 0, 'p', 'i', 'n', 'g'})) << c.what;
    }
    // The link still works after all of it.
    Nvx::Hw::device_info info;
    EXPECT_TRUE(adapter_->GetInfo(info));
}

TEST_F(AdapterOverSimulator, SetDateTimeOverTheRawChannel) {
    auto answerWith = [](uint8_t status) {
        // The status is captured by value because the script runs long after answerWith has
        // returned.
        return [status](const SimBytes& r) {
            SimBytes reply(r.begin(), r.begin() + 4);
            // After the echoed code comes a four-byte status, low byte first. Zero means success,
            // and 3 must turn up as error 3 in the log.
            reply.insert(reply.end(), {status, 0, 0, 0});
            return std::vector<SimFrame>{{PF_CMD_RAW, reply}};
        };
    };
    device_->SetRawScript(answerWith(0));
    Nvx::Hw::SystemTime time;
    time.wYear = 2025;
    time.wMonth = 12;
    time.wDay = 31;
    time.wHour = 23;
    time.wMinute = 59;
    time.wSecond = 58;
    EXPECT_TRUE(adapter_->SetDateTime(time));
    // The code 4, 3, 0, 0 is followed by the year 2025 = 0x07E9, low byte first as E9 07, then one
    // byte each for month, day, hour, minute and second, and a closing zero.
    EXPECT_EQ(device_->RawRequests().back(),
              (SimBytes{4, 3, 0, 0, 0xE9, 0x07, 12, 31, 23, 59, 58, 0}));
    device_->SetRawScript(answerWith(3));
    EXPECT_FALSE(adapter_->SetDateTime(time));
    EXPECT_TRUE(log_.Has("W: <<< Nvx::Hw::CPraxoAdapter::SetDateTime() - operation error: 3"));
}

TEST_F(AdapterOverSimulator, CloseNowByNameOfTheOpenPort) {
    // A name other than the open port's is refused and leaves the link open, as the successful
    // close of COM3 right after shows.
    EXPECT_FALSE(adapter_->CloseNowByName(L"COM9"));
    EXPECT_TRUE(adapter_->CloseNowByName(L"COM3"));
    EXPECT_FALSE(adapter_->IsInitialized());
    Nvx::Hw::device_info info;
    // After the close a command fails; it does not reopen the port by itself.
    EXPECT_FALSE(adapter_->GetInfo(info));
}
