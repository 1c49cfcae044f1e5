// The adapter's shell, black-list and raw-channel commands against a
// scripted entry table: the exact requests, every failure path of the raw
// exchange and the frame hook's life.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/device/PraxoAdapter.h"
#include "agent/device/tests/AdapterTestSupport.h"
#include "device_link/Frame.h"

using namespace std::chrono_literals;
using Nvx::Hw::binary_object;
using Nvx::Hw::CPraxoAdapter;
using Bytes = std::vector<uint8_t>;

namespace {

// Opens an adapter on a scripted table with short waits. Tests set the library's functions, call
// the adapter, then compare the requests, the hook's state and the log.
class ScriptedCommands : public ::testing::Test {
protected:
    void SetUp() override {
        adapter_ = std::make_unique<CPraxoAdapter>(&log_, lib_.Table(), FastAdapterTiming());
        ASSERT_TRUE(adapter_->Init(L"COM3", nullptr, false));
        // Drops what Init logged, so that tests can compare the whole log from their first command
        // on.
        log_.Clear();
    }

    // The device answers each raw request with these frames, in turn.
    void AnswerRaw(std::vector<std::vector<std::pair<uint8_t, Bytes>>> answers) {
        // The counter lives in the lambda and goes up with each request. Once the list is used up
        // the request still succeeds but no frame arrives, which the adapter sees as a timeout.
        lib_.writeCmd = [this, answers, n = size_t(0)](uint8_t type, const uint8_t*,
                                                       uint16_t) mutable {
            EXPECT_EQ(type, PF_CMD_RAW);
            if (n < answers.size()) {
                // Frames are delivered before the send returns, so the adapter must be ready to
                // take a reply before it starts to wait for one.
                for (const auto& [frameType, payload] : answers[n])
                    consumed_.push_back(DeliverFrame(lib_.frameHook, frameType, payload));
            }
            ++n;
            return 1;
        };
    }

    std::vector<std::string> Warnings() const {
        std::vector<std::string> warnings;
        for (const LogRecord& r : log_.Records()) {
            if (r.warning) warnings.push_back(r.text);
        }
        return warnings;
    }

    // The adapter is declared after the log and the library it points to, so it is destroyed first
    // and can still use both while closing.
    RecordingLogClient log_;
    ScriptedLibrary lib_;
    std::unique_ptr<CPraxoAdapter> adapter_;
    std::vector<bool> consumed_;
};

const std::string kTimeout =
    "Nvx::Hw::CPraxoAdapter::_process_write_cmd() - response timeout error";

// Month, day, hour, minute and second all differ, so swapped fields would show in the request
// bytes.
Nvx::Hw::SystemTime March5() {
    Nvx::Hw::SystemTime t;
    t.wYear = 2024;
    t.wMonth = 3;
    t.wDay = 5;
    t.wHour = 9;
    t.wMinute = 7;
    t.wSecond = 1;
    return t;
}

}  // namespace

TEST_F(ScriptedCommands, ExecuteCommandSendsCodeAndTextAndReturnsTheRest) {
    AnswerRaw({{{PF_CMD_RAW, {0x01, 0x03, 0, 0, 'o', 'k'}}}});
    std::string reply = "old";
    // The command code 0x301 goes out with its low byte first, as 01 03 00 00, followed by the
    // text without a terminating zero.
    ASSERT_TRUE(adapter_->ExecuteCommand("status", reply));
    EXPECT_EQ(reply, "ok");
    ASSERT_EQ(lib_.rawRequests.size(), 1u);
    EXPECT_EQ(lib_.rawRequests[0], (Bytes{0x01, 0x03, 0, 0, 's', 't', 'a', 't', 'u', 's'}));
    // The hook took the frame, so the library does not get to handle it too.
    EXPECT_EQ(consumed_, std::vector<bool>{true});
    // The hook is in place only for the exchange.
    EXPECT_EQ(lib_.Calls().back(), "PF_SetFrameHook null");
    // A hook left behind would keep taking raw frames that belong to no request.
    EXPECT_EQ(lib_.frameHook, nullptr);

    const auto records = log_.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, 223u);
    EXPECT_EQ(records[0].text, "Nvx::Hw::CPraxoAdapter::_process_write_cmd() REQUEST:");
    EXPECT_EQ(records[0].dump, lib_.rawRequests[0]);
    EXPECT_EQ(records[1].text, "Nvx::Hw::CPraxoAdapter::_process_write_cmd() RESPONSE:");
    EXPECT_EQ(records[1].dump, (Bytes{0x01, 0x03, 0, 0, 'o', 'k'}));
}

// Each kind of bad answer uses up all the tries. Every try logs its own warning, and the caller's
// reply text is left as it was.
TEST_F(ScriptedCommands, RawExchangeFailuresAreRetriedAndTheHookAlwaysRemoved) {
    struct Case {
        const char* what;
        std::vector<std::pair<uint8_t, Bytes>> answer;  // the same for every try
        std::string warning;
    };
    const Case cases[] = {
        {"no reply", {}, kTimeout},
        {"short reply",
         {{PF_CMD_RAW, {0x01, 0x03}}},
         "Nvx::Hw::CPraxoAdapter::_process_write_cmd() - unexpected response size"},
        {"wrong code",
         {{PF_CMD_RAW, {0x02, 0x03, 0, 0, 'x'}}},
         "Nvx::Hw::CPraxoAdapter::_process_write_cmd() - unexpected response code: RspCode(0x302) "
         "!= "
         "CmdCode(0x301)"},
        {"only a foreign frame", {{0x81, {0x01, 0x03, 0, 0}}}, kTimeout},
    };
    for (const Case& c : cases) {
        log_.Clear();
        lib_.rawRequests.clear();
        // Four answers are on offer though three requests are expected, so a fourth try would show
        // in the request count.
        AnswerRaw({c.answer, c.answer, c.answer, c.answer});
        std::string reply = "kept";
        EXPECT_FALSE(adapter_->ExecuteCommand("q", reply)) << c.what;
        EXPECT_EQ(reply, "kept") << c.what;
        EXPECT_EQ(lib_.rawRequests.size(), 3u) << c.what;
        EXPECT_EQ(Warnings(), std::vector<std::string>(3, c.warning)) << c.what;
        EXPECT_EQ(lib_.frameHook, nullptr) << c.what;
    }
}

// The first try gets a reply with code 9 and fails. The second gets a frame of another type and
// then the right reply, so a foreign frame must not end the wait.
TEST_F(ScriptedCommands, RawExchangeSucceedsOnALaterTry) {
    AnswerRaw(
        {{{PF_CMD_RAW, {0x09, 0, 0, 0}}}, {{0x81, {1}}, {PF_CMD_RAW, {0x01, 0x03, 0, 0, 'y'}}}});
    std::string reply;
    ASSERT_TRUE(adapter_->ExecuteCommand("q", reply));
    EXPECT_EQ(reply, "y");
    // The foreign frame went on to the library; the raw reply was taken.
    EXPECT_EQ(consumed_, (std::vector<bool>{true, false, true}));
    const std::vector<std::string> expected = {"PF_SetFrameHook hook", "PF_WriteCmd",
                                               "PF_SetFrameHook null", "PF_SetFrameHook hook",
                                               "PF_WriteCmd",          "PF_SetFrameHook null"};
    const std::vector<std::string> calls = lib_.Calls();
    ASSERT_GE(calls.size(), 6u);
    // The hook is installed and removed once per try, not once per command, so a late reply to one
    // try cannot reach it between tries.
    EXPECT_EQ(std::vector<std::string>(calls.end() - 6, calls.end()), expected);
}

TEST_F(ScriptedCommands, AReplyAfterTheExchangeGaveUpIsNotTaken) {
    PF_FrameHook hook = nullptr;
    lib_.writeCmd = [&](uint8_t, const uint8_t*, uint16_t) {
        // Keeps the hook's address while it is installed, since the adapter removes it before the
        // command returns.
        hook = lib_.frameHook;
        return 1;
    };
    std::string reply;
    EXPECT_FALSE(adapter_->ExecuteCommand("q", reply));
    // The device answers at last, with the hook still reaching us: it passes on untouched.
    EXPECT_FALSE(DeliverFrame(hook, PF_CMD_RAW, {0x01, 0x03, 0, 0}));
}

// A send that fails counts as a failed try of its own: it is repeated like a missing reply, with
// one warning per try.
TEST_F(ScriptedCommands, SendFailureIsRetried) {
    lib_.writeCmd = [](uint8_t, const uint8_t*, uint16_t) { return -1; };
    std::vector<uint8_t> reply;
    EXPECT_FALSE(adapter_->_process_write_cmd({1, 3, 0, 0}, reply));
    EXPECT_EQ(Warnings(), std::vector<std::string>(
                              3, "Nvx::Hw::CPraxoAdapter::_process_write_cmd() - WriteCmd error"));
}

TEST_F(ScriptedCommands, RequestsThatNoFrameCanCarryAreRefused) {
    std::vector<uint8_t> reply;
    // One byte more than the longest payload is refused before anything is sent.
    EXPECT_FALSE(adapter_->_process_write_cmd(Bytes(kMaxLongPayload + 1, 1), reply));
    // Two bytes cannot hold the four-byte command code that the reply has to repeat.
    EXPECT_FALSE(adapter_->_process_write_cmd(Bytes{1, 3}, reply));
    std::string text;
    // Four code bytes plus a text of the limit less 3 make a request one byte too long.
    EXPECT_FALSE(adapter_->ExecuteCommand(std::string(kMaxLongPayload - 3, 'a'), text));
    EXPECT_EQ(lib_.CallCount("PF_WriteCmd"), 0u);
    // One warning for each refused request: a refusal is final and is not retried.
    EXPECT_EQ(Warnings().size(), 3u);

    AnswerRaw({{{PF_CMD_RAW, {1, 3, 0, 0}}}});
    // Four code bytes plus this text make exactly the longest payload, which must still go out.
    EXPECT_TRUE(adapter_->ExecuteCommand(std::string(kMaxLongPayload - 4, 'a'), text));
}

TEST_F(ScriptedCommands, CommandsRefuseWithoutAnOpenLink) {
    adapter_->Close(false);
    // Removes the lines that Close wrote, because the whole log is compared below.
    log_.Clear();
    std::string reply;
    EXPECT_FALSE(adapter_->ExecuteCommand("q", reply));
    EXPECT_FALSE(adapter_->LogCtl(true));
    EXPECT_EQ(log_.Texts(),
              (std::vector<std::string>{
                  "W: Nvx::Hw::CPraxoAdapter::_process_write_cmd() - device not initialized",
                  ">>> Nvx::Hw::CPraxoAdapter::LogCtl()",
                  "W: Nvx::Hw::CPraxoAdapter::_execute_shell_cmd() - device not initialized",
                  "<<< Nvx::Hw::CPraxoAdapter::LogCtl(): ошибка выполнения"}));
    // The refusal happens inside the adapter, so no entry of the library is reached.
    EXPECT_EQ(lib_.CallCount("PF_WriteCmd") + lib_.CallCount("PF_ShellCmdOperation"), 0u);
}

// The exchange and the status are judged apart: a reply with the right code but a status other
// than zero is a failure with its own log line, and a reply without a status word reads as -1.
TEST_F(ScriptedCommands, SetDateTimeRequestAndReplies) {
    struct Case {
        const char* what;
        std::vector<std::vector<std::pair<uint8_t, Bytes>>> answers;
        bool result;
        std::string lastLine;
    };
    // Three tries without a frame, one for each request the adapter makes before it gives up.
    const std::vector<std::pair<uint8_t, Bytes>> noAnswer;
    const Case cases[] = {
        {"status 0",
         {{{PF_CMD_RAW, {4, 3, 0, 0, 0, 0, 0, 0}}}},
         true,
         "<<< Nvx::Hw::CPraxoAdapter::SetDateTime() result: true"},
        {"status 5",
         {{{PF_CMD_RAW, {4, 3, 0, 0, 5, 0, 0, 0}}}},
         false,
         "W: <<< Nvx::Hw::CPraxoAdapter::SetDateTime() - operation error: 5"},
        {"no status word",
         {{{PF_CMD_RAW, {4, 3, 0, 0}}}},
         false,
         "W: <<< Nvx::Hw::CPraxoAdapter::SetDateTime() - operation error: -1"},
        {"no answer",
         {noAnswer, noAnswer, noAnswer},
         false,
         "<<< Nvx::Hw::CPraxoAdapter::SetDateTime() result: false"},
    };
    for (const Case& c : cases) {
        log_.Clear();
        lib_.rawRequests.clear();
        AnswerRaw(c.answers);
        EXPECT_EQ(adapter_->SetDateTime(March5()), c.result) << c.what;
        ASSERT_FALSE(lib_.rawRequests.empty());
        // Code 0x304 comes first, then the year 2024 = 0x07E8 with its low byte first, then month,
        // day, hour, minute, second and a closing zero byte.
        EXPECT_EQ(lib_.rawRequests[0], (Bytes{0x04, 0x03, 0, 0, 0xE8, 0x07, 3, 5, 9, 7, 1, 0}))
            << c.what;
        const auto texts = log_.Texts();
        EXPECT_EQ(texts.front(), ">>> Nvx::Hw::CPraxoAdapter::SetDateTime(): 2024.03.05/09:07:01")
            << c.what;
        EXPECT_EQ(texts.back(), c.lastLine) << c.what;
    }
}

TEST_F(ScriptedCommands, LogCtlAndFirmwareErase) {
    // The shell entry reports success with 1 and failure with 0, unlike the object entries, where
    // 0 is success and -1 failure.
    lib_.shell = [](const char*) { return 1; };
    EXPECT_TRUE(adapter_->LogCtl(true));
    EXPECT_TRUE(adapter_->LogCtl(false));
    EXPECT_TRUE(adapter_->DeleteFirmware());
    EXPECT_EQ(lib_.shellTexts,
              (std::vector<std::string>{"swdbgout usb", "swdbgout uart", "create"}));
    EXPECT_EQ(log_.Count("<<< Nvx::Hw::CPraxoAdapter::LogCtl(): успешно"), 2u);

    // The same commands must now fail, with the cause logged as a warning and the outcome in the
    // closing line.
    lib_.shell = [](const char*) { return 0; };
    log_.Clear();
    EXPECT_FALSE(adapter_->LogCtl(true));
    EXPECT_TRUE(
        log_.Has("W: Nvx::Hw::CPraxoAdapter::_execute_shell_cmd() - ShellCmdOperation error"));
    EXPECT_TRUE(log_.Has("<<< Nvx::Hw::CPraxoAdapter::LogCtl(): ошибка выполнения"));
    EXPECT_FALSE(adapter_->DeleteFirmware());
}

// Adds a real file on disk and a write entry that succeeds and keeps what it was given. By default
// no object is found and deletion fails.
class ScriptedBlacklist : public ScriptedCommands {
protected:
    void SetUp() override {
        // The base set-up comes first because it creates the adapter that these tests call.
        ScriptedCommands::SetUp();
        // Process id and test name make the folder unique, so tests run in parallel do not share
        // files.
        dir_ = std::filesystem::temp_directory_path() /
               ("kelm-blist-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        file_ = dir_ / "list.blist";
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before a test reads it.
        std::ofstream(file_, std::ios::binary) << "BL-DATA";
        lib_.writeObject = [this](PF_BinObject* record, const void* data) {
            // Record and data are copied during the call, since the adapter's buffers need not
            // outlive it.
            written_ = *record;
            writtenData_.assign(static_cast<const char*>(data), record->ulSize);
            return 0;
        };
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
    std::filesystem::path file_;
    PF_BinObject written_;
    std::string writtenData_;
};

TEST_F(ScriptedBlacklist, ReplacesTheFirstTypeEightObject) {
    lib_.findFirst = [](uint16_t* n, const PF_BinObject* pattern) {
        // The search is by type alone: with the name left empty, an old list is found whatever it
        // is called.
        EXPECT_EQ(pattern->Type, 8);
        EXPECT_EQ(pattern->Name(), "");
        *n = 4;
        return 0;
    };
    // Deletion has to be scripted as a success, as the default answer of -1 would stop the update
    // before the write.
    lib_.deleteObject = [](uint16_t) { return 0; };
    ASSERT_TRUE(adapter_->UpdateBlacklist(file_.wstring()));
    EXPECT_EQ(lib_.CallCount("PF_DeleteObject 4"), 1u);
    EXPECT_EQ(written_.Type, 8);
    EXPECT_EQ(written_.Name(), "BLACKLIST_DEFAULT");
    // The size is the file's own length, the seven bytes of "BL-DATA".
    EXPECT_EQ(written_.ulSize, 7u);
    EXPECT_EQ(written_.ulFlags, 0u);
    EXPECT_EQ(writtenData_, "BL-DATA");
    EXPECT_TRUE(log_.Has(
        "Nvx::Hw::CPraxoAdapter::UpdateBlacklist(): попытка удаления объекта с номером: 4"));
    EXPECT_EQ(log_.Texts().back(), "<<< Nvx::Hw::CPraxoAdapter::UpdateBlacklist(): успешно");
}

// Walks through the steps of an update in order, reading the file, deleting the old object and
// writing the new one, and checks that a failed step ends it there.
TEST_F(ScriptedBlacklist, Failures) {
    // No black list yet: nothing to delete, only the write.
    ASSERT_TRUE(adapter_->UpdateBlacklist(file_.wstring()));
    EXPECT_EQ(lib_.CallCount("PF_DeleteObject"), 0u);

    // A file that cannot be read, or is larger than any black list, is
    // refused before the device is asked anything.
    const std::filesystem::path huge = dir_ / "huge.blist";
    std::ofstream(huge).flush();
    // One byte over the limit; growing the file this way avoids writing its content.
    std::filesystem::resize_file(huge, Nvx::Hw::CPraxoAdapter::kMaxBlacklistBytes + 1);
    for (const auto& refused : {dir_ / "missing.blist", huge}) {
        log_.Clear();
        // Counted afresh for each file because calls add up over the whole test.
        const size_t finds = lib_.CallCount("PF_ObjectFindFirst");
        EXPECT_FALSE(adapter_->UpdateBlacklist(refused.wstring())) << refused;
        EXPECT_EQ(
            log_.Texts().back(),
            "<<< Nvx::Hw::CPraxoAdapter::UpdateBlacklist(): не удалось считать данные из файла");
        // An unchanged count shows that a bad file is noticed before the device is searched, so
        // the old list stays in place.
        EXPECT_EQ(lib_.CallCount("PF_ObjectFindFirst"), finds);
    }

    // An object is now found, but deletion still has its default answer of -1, so the update must
    // fail at that step.
    lib_.findFirst = [](uint16_t* n, const PF_BinObject*) {
        *n = 4;
        return 0;
    };
    const size_t writes = lib_.CallCount("PF_WriteObject");
    EXPECT_FALSE(adapter_->UpdateBlacklist(file_.wstring()));
    EXPECT_EQ(log_.Texts().back(),
              "<<< Nvx::Hw::CPraxoAdapter::UpdateBlacklist(): ошибка удаления объекта");
    // Nothing may be written after a failed deletion; otherwise the device could end up with two
    // lists.
    EXPECT_EQ(lib_.CallCount("PF_WriteObject"), writes);

    lib_.deleteObject = [](uint16_t) { return 0; };
    // With deletion working, the write is the only step left to fail, and it gets its own message.
    lib_.writeObject = [](PF_BinObject*, const void*) { return -1; };
    EXPECT_FALSE(adapter_->UpdateBlacklist(file_.wstring()));
    EXPECT_EQ(log_.Texts().back(),
              "<<< Nvx::Hw::CPraxoAdapter::UpdateBlacklist(): ошибка загрузки файла в устройство");
}
