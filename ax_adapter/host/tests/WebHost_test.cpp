// praxo-web-host as the browser runs it: a child process with the browser's
// framing on its stdin and stdout, the control registered in the settings
// store and a simulated device in the port namespace.
#include "ax_adapter/host/WebHost.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "ax_adapter/host/HostManifest.h"
#include "ax_adapter/host/HostMessages.h"
#include "ax_adapter/host/NativeMessaging.h"
#include "ax_adapter/host/tests/HostProcess.h"
#include "ax_adapter/tests/DirectLinkTestSupport.h"
#include "platform/ChildProcess.h"
#include "platform/Registry.h"
#include "platform/com/Com.h"
#include "platform/com/Module.h"
#include "platform/testing/TestSandbox.h"

using namespace AxPraxo::Host;
using nlohmann::json;

namespace {

// The host as the browser starts it, spoken to in JSON.
class JsonHost : public HostProcess {
public:
    // PRAXO_WEB_HOST is a macro that names the program under test; HostProcess spawns it here, so
    // each JsonHost is a fresh child.
    JsonHost() : HostProcess(PRAXO_WEB_HOST) {}

    void Send(const json& message) { HostProcess::Send(message.dump()); }
    // The next message, or null when the host ended its output or stayed silent for long.
    json Receive() {
        const auto message = Next();
        return message ? json::parse(*message) : json(nullptr);
    }
};

// Puts the control's registration and one allowed origin into a sandboxed settings store. The host
// is a separate process that inherits the environment when it is spawned, so a test that needs
// other waits has to set the variable again before it constructs its JsonHost.
class WebHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("KELM_AX_PRAXO_TIMING", FastTimingText().c_str(), 1);
        std::string error;
        void* module = com::LoadModule(AX_PRAXO_LIBRARY, error);
        ASSERT_TRUE(module) << error;
        ASSERT_EQ(reinterpret_cast<com::DllRegisterServerFn>(
                      com::ModuleSymbol(module, "DllRegisterServer"))(),
                  com::S_OK);
        platform::Registry::WriteString(platform::Hive::CurrentUser, kSettingsKey,
                                        kAllowedOriginsValue, "http://127.0.0.1:8080");
    }

    platform::testing::TestSandbox sandbox_{"kelm-webhost",
                                            platform::testing::TestSandbox::UserFolders::Inside};
};

}  // namespace

TEST_F(WebHostTest, ServesAnAllowedPageAndEndsCleanlyWhenTheBrowserClosesItsEnd) {
    PluggedDevice device("COM3", DeviceNamed("HOSTED", 3, 33));
    JsonHost host;
    // A call before Open is answered with an error under its own id and does not end the host: the
    // Open that follows still succeeds.
    host.Send({{"method", "GetSerialNumber"}, {"id", 1}});
    EXPECT_EQ(host.Receive(), json({{"id", 1}, {"error", "not open"}}));
    host.Send({{"method", "Open"}, {"origin", "http://127.0.0.1:8080"}});
    EXPECT_EQ(host.Receive(), json({{"event", "Opened"}}));

    // One request cut into three writes.
    const std::string framed = EncodeNativeMessage(R"({"id":2,"method":"GetSerialNumber"})");
    // The frame starts with a four-byte length. The first cut falls inside it, and the second
    // write carries its last two bytes and seven characters of the JSON text, so the host has to
    // join pieces of both.
    host.WriteRaw(framed.substr(0, 2));
    host.WriteRaw(framed.substr(2, 9));
    host.WriteRaw(framed.substr(11));
    EXPECT_EQ(host.Receive(), json({{"id", 2}, {"result", "HOSTED-003-00000033"}}));
    host.Send({{"method", "SetNvxUpdateFirmwareCaching"}, {"id", "c"}});
    EXPECT_EQ(host.Receive(), json({{"id", "c"}, {"result", false}}));
    // The frame is sound and only its content is not, so the host answers with an error and goes
    // on; the arrival event below still comes.
    host.WriteRaw(EncodeNativeMessage("not json"));
    EXPECT_EQ(host.Receive()["error"], "not a JSON object");

    // A device plugged in now reaches the page as an event.
    PluggedDevice second("COM4", DeviceNamed("SECOND", 4, 44));
    EXPECT_EQ(host.Receive(),
              json({{"event", "OnDeviceArrival"}, {"serial", "SECOND-004-00000044"}}));

    host.CloseInput();
    // Null can also mean twenty seconds of silence, so it is the exit code below that shows the
    // host ended by itself, and with success.
    EXPECT_EQ(host.Receive(), nullptr);
    EXPECT_EQ(host.Wait(), 0);
}

TEST_F(WebHostTest, RefusesPagesTheSettingsDoNotAllowAndOverlongMessages) {
    {
        JsonHost host;
        host.Send({{"method", "Open"}, {"origin", "http://127.0.0.1:9999"}});
        EXPECT_EQ(host.Receive()["error"], "this page may not use the device adapter");
        EXPECT_EQ(host.Wait(), 1);
    }
    {
        JsonHost host;
        // One over the limit. Only the length and a single character are sent and the input stays
        // open, so the refusal has to come from the length alone, without waiting for the
        // announced text.
        const uint32_t length = kMaxIncomingMessage + 1;
        host.WriteRaw(std::string(reinterpret_cast<const char*>(&length), 4) + "{");
        EXPECT_EQ(host.Receive(), json({{"id", nullptr}, {"error", "message too long"}}));
        EXPECT_EQ(host.Wait(), 1);
    }
    {
        JsonHost host;  // closed in the middle of a message
        // Seven bytes are the whole length and three characters of the text. Input that ends here
        // gives exit code 1; input that ends between messages gives 0, as in the first test.
        host.WriteRaw(EncodeNativeMessage(R"({"method":"Open"})").substr(0, 7));
        host.CloseInput();
        EXPECT_EQ(host.Wait(), 1);
    }
}

TEST_F(WebHostTest, InstallTakesOnlyOriginsInTheBrowsersFormAndNamesThatFormOtherwise) {
    const std::filesystem::path profile = sandbox_.Path() / "profile";
    const std::filesystem::path manifest =
        profile / "NativeMessagingHosts" / (std::string(kHostName) + ".json");
    struct Outcome {
        int exitCode = -1;
        std::string output;  // what it wrote to stderr
    };
    // The shell sends stderr into the output that ReadLine reads. The program and its arguments
    // are quoted positional parameters, so an origin such as * arrives unexpanded, and exec puts
    // the program in the shell's place, so the exit code is the program's own.
    const auto install = [&](const std::string& origin) {
        std::error_code error;
        auto process = platform::ChildProcess::Start(
            "/bin/sh",
            {"-c", "exec \"$0\" \"$@\" 2>&1", PRAXO_WEB_HOST, "--install", "--profile",
             profile.string(), "--allow-origin", origin},
            error);
        Outcome outcome;
        if (!process) return outcome;
        while (auto line = process->ReadLine(std::chrono::seconds(20))) outcome.output += *line;
        outcome.exitCode = process->Wait(std::chrono::seconds(20)).value_or(-1);
        return outcome;
    };
    const auto allowed = [] {
        return platform::Registry::ReadString(platform::Hive::CurrentUser, kSettingsKey,
                                              kAllowedOriginsValue);
    };
    // Rows with a second text are origins in another spelling: 2130706433 is 0x7F000001, the bytes
    // 127, 0, 0 and 1, and 80 is the default port of http, which the browser leaves out.
    const struct {
        const char* origin;
        const char* named;  // the browser's form of it, named in the refusal; null: no origin
    } refused[] = {
        {"http://127.1:8471", "http://127.0.0.1:8471"},
        {"http://2130706433:8471", "http://127.0.0.1:8471"},
        {"http://0x7f.0.0.1:8471", "http://127.0.0.1:8471"},
        {"http://[0:0:0:0:0:0:0:1]:8471", "http://[::1]:8471"},
        {"http://[::ffff:127.0.0.1]:8471", "http://[::ffff:7f00:1]:8471"},
        {"HTTP://127.0.0.1:8765", "http://127.0.0.1:8765"},
        {"http://127.0.0.1:80", "http://127.0.0.1"},
        {"null", nullptr},
        {"*", nullptr},
        {"http://127.0.0.1:8765/", nullptr},
        {"file://", nullptr},
        {"http://127.0.0.1:8765/x", nullptr},
        {"http://1.2.3.4.5", nullptr},
    };
    for (const auto& c : refused) {
        const Outcome outcome = install(c.origin);
        EXPECT_EQ(outcome.exitCode, 1) << c.origin;
        if (c.named) {
            EXPECT_NE(outcome.output.find(std::string("\"") + c.named + "\""), std::string::npos)
                << outcome.output;
        }
        // A refusal must change nothing. The manifest check works only while no install has
        // succeeded, so the refused rows come before the accepted ones.
        EXPECT_EQ(allowed(), "http://127.0.0.1:8080") << c.origin;
        EXPECT_FALSE(std::filesystem::exists(manifest)) << c.origin;
    }
    EXPECT_EQ(install("https://service.example").exitCode, 0);
    EXPECT_EQ(install("http://a_b.test").exitCode, 0);
    EXPECT_EQ(allowed(), "http://127.0.0.1:8080 https://service.example http://a_b.test");
    EXPECT_TRUE(std::filesystem::exists(manifest));
}

TEST_F(WebHostTest, ADeviceWhosePortStaysBusyIsAnErrorNotAnEmptySerial) {
    PluggedDevice device("COM3", DeviceNamed("BUSY", 3, 3));
    // Held with no time limit, so the host's own wait for the port has to run out before it
    // answers.
    HeldPort holder("COM3");
    JsonHost host;
    host.Send({{"method", "Open"}, {"origin", "http://127.0.0.1:8080"}});
    EXPECT_EQ(host.Receive(), json({{"event", "Opened"}}));
    host.Send({{"method", "GetSerialNumber"}, {"id", 1}});
    EXPECT_EQ(host.Receive(), json({{"id", 1}, {"error", "the device is busy"}}));
    holder.Release();
    host.Send({{"method", "GetSerialNumber"}, {"id", 2}});
    EXPECT_EQ(host.Receive(), json({{"id", 2}, {"result", "BUSY-003-00000003"}}));
}

TEST_F(WebHostTest, ACallThePageGaveUpOnIsDroppedSoThatLaterCallsDoNotWaitBehindIt) {
    // A device that answers late, well within the control's waits.
    ::setenv("KELM_AX_PRAXO_TIMING", (FastTimingText() + ",byte=5000,attempt=5000").c_str(), 1);
    PluggedDevice device("COM3", DeviceNamed("LATE", 3, 3));
    // The delay keeps the first call under way while the rest of the burst and its cancellations
    // arrive. The longer byte and attempt waits set above keep a late reply from being taken for a
    // failed attempt and asked for again, which would raise the request count.
    device.Sim().Faults().DelayReplies(100, std::chrono::milliseconds(300));
    JsonHost host;
    host.Send({{"method", "Open"}, {"origin", "http://127.0.0.1:8080"}});
    ASSERT_EQ(host.Receive(), json({{"event", "Opened"}}));

    // The page gives up on all but the first of a burst of calls.
    for (int id = 1; id <= 5; ++id) host.Send({{"method", "GetSerialNumber"}, {"id", id}});
    for (int id = 2; id <= 5; ++id) host.Send({{"method", "Cancel"}, {"id", id}});
    // The cancelled calls may be answered before the first one, so the answers are gathered by id
    // and not checked in order of arrival.
    std::map<std::string, json> answers;  // by id
    while (answers.size() < 5) {
        const json message = host.Receive();
        ASSERT_FALSE(message.is_null()) << "answers so far: " << answers.size();
        answers[message["id"].dump()] = message;
    }
    EXPECT_EQ(answers["1"], json({{"id", 1}, {"result", "LATE-003-00000003"}}));
    for (int id = 2; id <= 5; ++id) {
        EXPECT_EQ(answers[std::to_string(id)],
                  json({{"id", id}, {"error", "the page no longer waits for this call"}}));
    }
    // A later call is the next one the device hears.
    host.Send({{"method", "GetSerialNumber"}, {"id", 6}});
    EXPECT_EQ(host.Receive(), json({{"id", 6}, {"result", "LATE-003-00000003"}}));
    // One request for id 1 and one for id 6: the four cancelled calls never reached the device.
    EXPECT_EQ(device.InfoRequests(), 2u);

    // Cancelling what was answered, or was never asked, changes nothing.
    host.Send({{"method", "Cancel"}, {"id", 6}});
    host.Send({{"method", "Cancel"}, {"id", "x"}});
    // The next message is the answer to id 7, which shows that the two cancellations above
    // produced none of their own.
    host.Send({{"method", "SetNvxUpdateFirmwareCaching"}, {"id", 7}});
    EXPECT_EQ(host.Receive(), json({{"id", 7}, {"result", false}}));
}

TEST_F(WebHostTest, CallsQueuedWhenTheBrowserClosesItsEndAreNotRun) {
    ::setenv("KELM_AX_PRAXO_TIMING", (FastTimingText() + ",byte=5000,attempt=5000").c_str(), 1);
    PluggedDevice device("COM3", DeviceNamed("LATE", 3, 3));
    device.Sim().Faults().DelayReplies(100, std::chrono::milliseconds(300));
    JsonHost host;
    host.Send({{"method", "Open"}, {"origin", "http://127.0.0.1:8080"}});
    ASSERT_EQ(host.Receive(), json({{"event", "Opened"}}));
    for (int id = 1; id <= 5; ++id) host.Send({{"method", "GetSerialNumber"}, {"id", id}});
    // The input closes right behind the burst, while the first reply is still delayed. Calls left
    // in the queue are no failure: the exit code is 0, unlike after a message cut short.
    host.CloseInput();
    EXPECT_EQ(host.Wait(), 0);
    // The call under way when the page went may have been asked; no other.
    EXPECT_LE(device.InfoRequests(), 1u);
}
