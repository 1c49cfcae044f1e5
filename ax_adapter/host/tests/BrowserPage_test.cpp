// The whole road in a real browser: headless Chromium with the extension
// loaded and the host's manifest in a fresh profile, driven over its DevTools
// pipe, opens pages served on 127.0.0.1 in tabs of their own. The pages call
// PraxoAdapter and note the events they hear; the test reads both through the
// pipe. Covered: two tabs reading one device and hearing its arrival and
// removal, the agent started after a page (the page holds no port, so the
// agent reads the device), pages of two origins while the agent comes and
// goes, a page brought back from the back-forward cache or whose extension
// worker was stopped (it goes on hearing devices), a call after the extension
// is reloaded, a refused page that keeps calling, and calls the page gave up
// on (the host drops them).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "ax_adapter/host/HostManifest.h"
#include "ax_adapter/host/WebHost.h"
#include "ax_adapter/tests/DirectLinkTestSupport.h"
#include "platform/Clock.h"
#include "platform/Registry.h"
#include "platform/com/Com.h"
#include "platform/com/Module.h"
#include "tools/agent-harness/AgentHarness.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr auto kBrowserLimit = 60s;

// Each page notes the events it hears, in order: "+SERIAL" and "-", and
// counts the connections its host opened (the relay's own notes to the page).
const char kPage[] = R"(<!doctype html>
<html><body><script>
window.events = [];
window.opened = 0;
window.addEventListener("OnDeviceArrival", (event) => events.push("+" + event.detail));
window.addEventListener("OnDeviceRemove", () => events.push("-"));
window.addEventListener("praxo-reply", (event) => {
  if (JSON.parse(event.detail).event === "Opened") opened += 1;
});
</script></body></html>
)";

// What a page's call gave: "serial:TEXT" or "error:MESSAGE".
const char kCall[] =
    R"(PraxoAdapter.GetSerialNumber().then((s) => "serial:" + s, (e) => "error:" + e.message))";

std::optional<fs::path> FindChromium() {
    for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (fs::exists(candidate)) return fs::path(candidate);
    }
    return std::nullopt;
}

struct Tab {
    std::string target;
    std::string session;
};

// Chromium with its DevTools protocol on a pipe (commands on its fd 3,
// answers on its fd 4, each message ending with a NUL byte).
class Browser {
public:
    Browser(const fs::path& program, const fs::path& profile, const std::string& extension,
            const fs::path& log) {
        ::signal(SIGPIPE, SIG_IGN);
        int commands[2], answers[2];
        if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, commands[0], 3);
        posix_spawn_file_actions_adddup2(&actions, answers[1], 4);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        std::vector<std::string> args = {program.string(),
                                         "--headless=new",
                                         "--no-sandbox",
                                         "--disable-gpu",
                                         "--disable-quic",
                                         "--no-first-run",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--remote-debugging-pipe",
                                         "--user-data-dir=" + profile.string(),
                                         "--load-extension=" + extension,
                                         "--disable-extensions-except=" + extension,
                                         "about:blank"};
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int spawned =
            posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(commands[0]);
        ::close(answers[1]);
        toBrowser_ = commands[1];
        fromBrowser_ = answers[0];
        if (spawned != 0) throw std::runtime_error("cannot start chromium");
    }

    ~Browser() {
        ::close(toBrowser_);
        ::close(fromBrowser_);
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(50ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    // The answer to one command; {"error": ...} when the browser gave none.
    json Send(const std::string& method, const json& params = json::object(),
              const std::string& session = "") {
        const int id = ++lastId_;
        json command = {{"id", id}, {"method", method}, {"params", params}};
        if (!session.empty()) command["sessionId"] = session;
        std::string text = command.dump();
        text.push_back('\0');
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(toBrowser_, text.data() + done, text.size() - done);
            if (n <= 0) return {{"error", "the browser took no command"}};
            done += static_cast<size_t>(n);
        }
        const auto deadline = platform::SteadyNow() + kBrowserLimit;
        for (;;) {
            const size_t end = buffer_.find('\0');
            if (end != std::string::npos) {
                const json message = json::parse(buffer_.substr(0, end), nullptr, false);
                buffer_.erase(0, end + 1);
                if (message.is_object() && message.value("id", 0) == id) return message;
                continue;  // an event, or the answer to an abandoned command
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - platform::SteadyNow());
            pollfd item{fromBrowser_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&item, 1, static_cast<int>(left.count())) <= 0)
                return {{"error", "no answer to " + method}};
            char chunk[65536];
            const ssize_t n = ::read(fromBrowser_, chunk, sizeof chunk);
            if (n <= 0) return {{"error", "the browser ended"}};
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // The value of a script in the tab, its promise awaited; a text starting
    // with "exception:" or "protocol:" when it gave none.
    json Evaluate(const std::string& session, const std::string& expression) {
        const json reply = Send(
            "Runtime.evaluate",
            {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, session);
        if (!reply.contains("result")) return "protocol: " + reply.dump();
        if (reply["result"].contains("exceptionDetails"))
            return "exception: " + reply["result"]["exceptionDetails"].dump();
        return reply["result"]["result"].value("value", json());
    }

    // A new tab on `url`, once the extension has given it PraxoAdapter.
    Tab Open(const std::string& url) {
        Tab tab;
        tab.target =
            Send("Target.createTarget", {{"url", "about:blank"}})["result"].value("targetId", "");
        tab.session =
            Send("Target.attachToTarget", {{"targetId", tab.target}, {"flatten", true}})["result"]
                .value("sessionId", "");
        Send("Page.navigate", {{"url", url}}, tab.session);
        WaitUntil(tab, "typeof PraxoAdapter === 'object'");
        return tab;
    }

    void Close(const Tab& tab) { Send("Target.closeTarget", {{"targetId", tab.target}}); }

    // Polls a script of the tab until it gives true or the limit passes.
    bool WaitUntil(const Tab& tab, const std::string& condition) {
        const auto deadline = platform::SteadyNow() + kBrowserLimit;
        while (platform::SteadyNow() < deadline) {
            if (Evaluate(tab.session, condition) == json(true)) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // The events the page has heard, once it has heard at least n.
    std::vector<std::string> Events(const Tab& tab, size_t n) {
        WaitUntil(tab, "events.length >= " + std::to_string(n));
        const json events = Evaluate(tab.session, "events");
        return events.is_array() ? events.get<std::vector<std::string>>()
                                 : std::vector<std::string>{events.dump()};
    }

    // Runs the extension's reload from its own service worker.
    bool ReloadExtension() {
        const std::string prefix = std::string("chrome-extension://") + AxPraxo::Host::kExtensionId;
        const auto deadline = platform::SteadyNow() + kBrowserLimit;
        while (platform::SteadyNow() < deadline) {
            const json targets = Send("Target.getTargets");
            for (const json& target : targets["result"]["targetInfos"]) {
                if (target.value("type", "") != "service_worker" ||
                    target.value("url", "").rfind(prefix, 0) != 0) {
                    continue;
                }
                const std::string worker =
                    Send("Target.attachToTarget",
                         {{"targetId", target["targetId"]}, {"flatten", true}})["result"]
                        .value("sessionId", "");
                Send("Runtime.evaluate", {{"expression", "chrome.runtime.reload()"}}, worker);
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    int toBrowser_ = -1;
    int fromBrowser_ = -1;
    int lastId_ = 0;
    std::string buffer_;
};

// The sandbox (the agent harness's, so that the agent can join in), the
// registered control, the host's manifest naming a wrapper that counts the
// host's starts, the page server and the browser.
class BrowserPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto chromium = FindChromium();
        if (!chromium) GTEST_SKIP() << "chromium is not installed";
        ASSERT_TRUE(agent_.Ready()) << agent_.Error();
        const fs::path folder = agent_.Folder();
        ::setenv("HOME", (folder / "home").c_str(), 1);
        std::string error;
        void* module = com::LoadModule(AX_PRAXO_LIBRARY, error);
        ASSERT_TRUE(module) << error;
        ASSERT_EQ(reinterpret_cast<com::DllRegisterServerFn>(
                      com::ModuleSymbol(module, "DllRegisterServer"))(),
                  com::S_OK);

        starts_ = folder / "host-starts";
        const fs::path wrapper = folder / "host-wrapper.sh";
        std::ofstream(wrapper) << "#!/bin/sh\necho started >> '" << starts_.string()
                               << "'\nexec '" PRAXO_WEB_HOST "' \"$@\"\n";
        fs::permissions(wrapper, fs::perms::owner_all);
        const fs::path profile = folder / "profile";
        ASSERT_TRUE(AxPraxo::Host::InstallHostManifest(profile, wrapper, error)) << error;

        server_.Get("/page.html", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(kPage, "text/html");
        });
        const int port = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        listener_ = std::thread([this] { server_.listen_after_bind(); });
        port_ = port;
        origin_ = "http://127.0.0.1:" + std::to_string(port);
        // The same server under another name is another origin, not allowed.
        refusedOrigin_ = "http://localhost:" + std::to_string(port);
        platform::Registry::WriteString(platform::Hive::CurrentUser, AxPraxo::Host::kSettingsKey,
                                        AxPraxo::Host::kAllowedOriginsValue, origin_);
        chromium_ = *chromium;
        RestartBrowser(FastTimingText());
    }

    // A browser of its own whose hosts' controls wait as `timing` says.
    void RestartBrowser(const std::string& timing) {
        browser_.reset();
        ::setenv("KELM_AX_PRAXO_TIMING", timing.c_str(), 1);
        browser_ = std::make_unique<Browser>(chromium_, agent_.Folder() / "profile", EXTENSION_DIR,
                                             agent_.Folder() / "browser-log.txt");
    }

    void TearDown() override {
        browser_.reset();
        if (listener_.joinable()) {
            server_.stop();
            listener_.join();
        }
    }

    size_t HostStarts() const {
        std::ifstream in(starts_);
        size_t lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        return lines;
    }

    kelm::harness::AgentHarness agent_{[] {
        kelm::harness::HarnessSettings settings;
        settings.sandboxPrefix = "kelm-browser";
        settings.agentTiming = "settle=200,retry=50";
        return settings;
    }()};
    fs::path chromium_;
    fs::path starts_;
    httplib::Server server_;
    std::thread listener_;
    int port_ = 0;
    std::string origin_;
    std::string refusedOrigin_;
    std::unique_ptr<Browser> browser_;
};

}  // namespace

TEST_F(BrowserPageTest, TwoTabsReadTheDeviceAndBothHearEachArrivalAndRemoval) {
    PluggedDevice first("COM1", DeviceNamed("PAGE", 1, 100));
    const Tab one = browser_->Open(origin_ + "/page.html");
    const Tab two = browser_->Open(origin_ + "/page.html");
    // The first call starts each page's host.
    EXPECT_EQ(browser_->Evaluate(one.session, kCall), "serial:PAGE-001-00000100");
    EXPECT_EQ(browser_->Evaluate(two.session, kCall), "serial:PAGE-001-00000100");

    std::vector<std::string> heard;
    for (int round = 1; round <= 2; ++round) {
        auto second = std::make_unique<PluggedDevice>("COM2", DeviceNamed("ARRIVED", 2, round));
        const std::string serial = "ARRIVED-002-0000000" + std::to_string(round);
        heard.push_back("+" + serial);
        EXPECT_EQ(browser_->Events(one, heard.size()), heard);
        EXPECT_EQ(browser_->Events(two, heard.size()), heard);

        // Both pages at once: neither is told "no device" while the other reads it.
        const std::string start = std::string("void (window.call = ") + kCall + ")";
        browser_->Evaluate(one.session, start);
        browser_->Evaluate(two.session, start);
        EXPECT_EQ(browser_->Evaluate(one.session, "window.call"), "serial:" + serial);
        EXPECT_EQ(browser_->Evaluate(two.session, "window.call"), "serial:" + serial);

        second->Sim().CloseLine();
        second.reset();
        heard.push_back("-");
        EXPECT_EQ(browser_->Events(one, heard.size()), heard);
        EXPECT_EQ(browser_->Events(two, heard.size()), heard);
    }
}

TEST_F(BrowserPageTest, TheAgentStartedAfterAPageReadsTheDeviceThePageHeardArrive) {
    const Tab tab = browser_->Open(origin_ + "/page.html");
    EXPECT_EQ(browser_->Evaluate(tab.session, kCall), "serial:");
    auto& device = agent_.AddDevice(42);
    device.Plug("COM1");
    EXPECT_EQ(browser_->Events(tab, 1), std::vector<std::string>{"+" + device.Uin()});

    ASSERT_TRUE(agent_.StartAgent()) << agent_.Error();
    EXPECT_GE(agent_.WaitForNotice({"<deviceinfo ", "id=\"1\"", device.Uin()}), 0);
    // Now the page's answer comes through the agent.
    EXPECT_EQ(browser_->Evaluate(tab.session, kCall), "serial:" + device.Uin());
    EXPECT_EQ(agent_.StopAgent(), 0);
}

TEST_F(BrowserPageTest, PagesOfTwoOriginsKeepTheirDeviceWhileTheAgentComesAndGoes) {
    platform::Registry::WriteString(platform::Hive::CurrentUser, AxPraxo::Host::kSettingsKey,
                                    AxPraxo::Host::kAllowedOriginsValue,
                                    origin_ + " " + refusedOrigin_);
    const Tab one = browser_->Open(origin_ + "/page.html");
    const Tab two = browser_->Open(refusedOrigin_ + "/page.html");
    // The first call starts each page's host; nothing is attached yet.
    for (const Tab* tab : {&one, &two})
        EXPECT_EQ(browser_->Evaluate(tab->session, kCall), "serial:");
    auto& device = agent_.AddDevice(7);
    device.Plug("COM1");
    const std::vector<std::string> arrived{"+" + device.Uin()};
    EXPECT_EQ(browser_->Events(one, 1), arrived);
    EXPECT_EQ(browser_->Events(two, 1), arrived);
    const auto bothRead = [&](const std::string& when) {
        for (const Tab* tab : {&one, &two})
            EXPECT_EQ(browser_->Evaluate(tab->session, kCall), "serial:" + device.Uin()) << when;
    };
    bothRead("before the agent");

    for (int round = 1; round <= 2; ++round) {
        // This start's own reading of the device, not the one before.
        const size_t before = agent_.Received().size();
        ASSERT_TRUE(agent_.StartAgent()) << agent_.Error();
        ASSERT_GE(agent_.WaitForNotice({"<deviceinfo ", device.Uin()}, before), 0) << round;
        bothRead("with the agent, round " + std::to_string(round));
        if (round == 1) {
            EXPECT_EQ(agent_.StopAgent(), 0);
        } else {
            agent_.TerminateAgent();
        }
        bothRead("after the agent, round " + std::to_string(round));
    }
}

TEST_F(BrowserPageTest, APageBroughtBackFromTheBackForwardCacheReadsTheDeviceAgain) {
    PluggedDevice device("COM1", DeviceNamed("CACHE", 1, 1));
    const Tab tab = browser_->Open(origin_ + "/page.html");
    EXPECT_EQ(browser_->Evaluate(tab.session, kCall), "serial:CACHE-001-00000001");
    browser_->Evaluate(tab.session, "window.kept = true");
    browser_->Send("Page.navigate", {{"url", origin_ + "/page.html?next"}}, tab.session);
    ASSERT_TRUE(browser_->WaitUntil(tab, "location.search === '?next'"));
    browser_->Evaluate(tab.session, "history.back()");
    ASSERT_TRUE(browser_->WaitUntil(tab, "location.search === ''"));
    // The very page came back, with its state, not a new load of it.
    ASSERT_EQ(browser_->Evaluate(tab.session, "window.kept === true"), json(true));

    // It connects again by itself and hears a device without calling first.
    ASSERT_TRUE(browser_->WaitUntil(tab, "opened === 2"));
    PluggedDevice second("COM2", DeviceNamed("AFTER", 2, 2));
    EXPECT_EQ(browser_->Events(tab, 1), std::vector<std::string>{"+AFTER-002-00000002"});
    EXPECT_EQ(browser_->Evaluate(tab.session, kCall), "serial:AFTER-002-00000002");
}

TEST_F(BrowserPageTest, APageGoesOnHearingDevicesWhenTheExtensionsWorkerIsStopped) {
    PluggedDevice device("COM1", DeviceNamed("STOP", 1, 1));
    const Tab tab = browser_->Open(origin_ + "/page.html");
    EXPECT_EQ(browser_->Evaluate(tab.session, kCall), "serial:STOP-001-00000001");
    ASSERT_TRUE(browser_->WaitUntil(tab, "opened === 1"));
    // As the browser stops an extension's worker it finds idle or stuck.
    browser_->Send("ServiceWorker.enable", json::object(), tab.session);
    ASSERT_TRUE(browser_->Send("ServiceWorker.stopAllWorkers", json::object(), tab.session)
                    .contains("result"));

    ASSERT_TRUE(browser_->WaitUntil(tab, "opened === 2"));
    PluggedDevice second("COM2", DeviceNamed("AFTER", 2, 2));
    EXPECT_EQ(browser_->Events(tab, 1), std::vector<std::string>{"+AFTER-002-00000002"});
    EXPECT_EQ(browser_->Evaluate(tab.session, kCall), "serial:AFTER-002-00000002");
    EXPECT_EQ(HostStarts(), 2u);
}

TEST_F(BrowserPageTest, ACallAfterTheExtensionIsReloadedFailsAtOnce) {
    PluggedDevice device("COM1", DeviceNamed("RELOAD", 1, 1));
    const Tab tab = browser_->Open(origin_ + "/page.html");
    EXPECT_EQ(browser_->Evaluate(tab.session, kCall), "serial:RELOAD-001-00000001");
    ASSERT_TRUE(browser_->ReloadExtension());
    // Well before the page's own time-out for a call.
    EXPECT_EQ(browser_->Evaluate(tab.session, kCall), "error:the device adapter is not available");
    EXPECT_EQ(browser_->Evaluate(tab.session, kCall), "error:the device adapter is not available");
}

TEST_F(BrowserPageTest, ARefusedPageThatKeepsCallingStartsTheHostOnlyNowAndThen) {
    const Tab tab = browser_->Open(refusedOrigin_ + "/page.html");
    const json calls = browser_->Evaluate(tab.session, R"((async () => {
        const answers = new Set();
        const start = performance.now();
        for (let i = 0; i < 20; ++i) {
          answers.add(await )" + std::string(kCall) + R"();
          await new Promise((done) => setTimeout(done, 50));
        }
        return {answers: [...answers], seconds: (performance.now() - start) / 1000};
      })())");
    ASSERT_TRUE(calls.is_object()) << calls.dump();
    EXPECT_EQ(calls["answers"], json({"error:this page may not use the device adapter"}));
    // The waits between starts double from one second, so however slowly the
    // calls went, the k-th start came at least 2^(k-1) - 1 seconds after the
    // first: a handful at most, not one per call.
    const double seconds = calls["seconds"].get<double>();
    const auto mostStarts = 1 + static_cast<size_t>(std::floor(std::log2(seconds + 1)));
    EXPECT_LE(HostStarts(), mostStarts) << seconds << " s";
    EXPECT_LT(mostStarts, 20u);
    EXPECT_GE(HostStarts(), 1u);
}

TEST_F(BrowserPageTest, APageHearsTheDevicesItReadLeaveAndAHeldPortDoesNotHoldItsCalls) {
    // A port another program holds for good, waited for longer than a page's
    // call may take: only a free port's device answers in time.
    RestartBrowser(FastTimingText() + ",busy=60000");
    DeadPort heldDevice("COM1", false);
    HeldPort holder("COM1");
    auto attached = std::make_unique<PluggedDevice>("COM7", DeviceNamed("ATTACHED", 7, 7));
    const Tab tab = browser_->Open(origin_ + "/page.html");
    EXPECT_EQ(browser_->Evaluate(tab.session, kCall), "serial:ATTACHED-007-00000007");
    attached.reset();
    EXPECT_EQ(browser_->Events(tab, 1), std::vector<std::string>{"-"});

    // A and B arrive, B leaves; the page reads A, which then leaves.
    auto a = std::make_unique<PluggedDevice>("COM3", DeviceNamed("A", 3, 3));
    ASSERT_EQ(browser_->Events(tab, 2).back(), "+A-003-00000003");
    auto b = std::make_unique<PluggedDevice>("COM4", DeviceNamed("B", 4, 4));
    ASSERT_EQ(browser_->Events(tab, 3).back(), "+B-004-00000004");
    b.reset();
    ASSERT_EQ(browser_->Events(tab, 4).back(), "-");
    EXPECT_EQ(browser_->Evaluate(tab.session, kCall), "serial:A-003-00000003");
    a.reset();
    EXPECT_EQ(browser_->Events(tab, 5),
              (std::vector<std::string>{"-", "+A-003-00000003", "+B-004-00000004", "-", "-"}));
}

TEST_F(BrowserPageTest, EveryTabHearsASlowDeviceArrive) {
    // The device answers a second late, and a port held by another tab's
    // host is waited for three: one read after another would leave the
    // last tabs waiting in vain.
    constexpr int kTabs = 6;
    RestartBrowser(FastTimingText() + ",byte=20000,attempt=20000,busy=3000");
    std::vector<Tab> tabs;
    for (int i = 0; i < kTabs; ++i) {
        tabs.push_back(browser_->Open(origin_ + "/page.html"));
        // The first call starts the tab's host.
        EXPECT_EQ(browser_->Evaluate(tabs.back().session, kCall), "serial:");
    }
    PluggedDevice device("COM2", DeviceNamed("SLOW", 2, 2),
                         [](PraxoSimulator& sim) { sim.Faults().DelayReplies(kTabs, 1000ms); });
    for (int i = 0; i < kTabs; ++i) {
        EXPECT_EQ(browser_->Events(tabs[i], 1), std::vector<std::string>{"+SLOW-002-00000002"})
            << "tab " << i;
    }
}

TEST_F(BrowserPageTest, AHungAgentIsReadPastAndADevicePluggedMeanwhileIsHeard) {
    auto& first = agent_.AddDevice(11);
    first.Plug("COM1");
    ASSERT_TRUE(agent_.StartAgent()) << agent_.Error();
    ASSERT_GE(agent_.WaitForNotice({"<deviceinfo ", first.Uin()}), 0);
    const Tab tab = browser_->Open(origin_ + "/page.html");
    EXPECT_EQ(browser_->Evaluate(tab.session, kCall), "serial:" + first.Uin());

    ASSERT_EQ(::kill(agent_.AgentPid(), SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{agent_.AgentPid()};
    EXPECT_EQ(browser_->Evaluate(tab.session, kCall), "serial:" + first.Uin());
    auto& second = agent_.AddDevice(12);
    second.Plug("COM2");
    EXPECT_EQ(browser_->Events(tab, 1), std::vector<std::string>{"+" + second.Uin()});

    ::kill(agent_.AgentPid(), SIGCONT);
    EXPECT_EQ(agent_.StopAgent(), 0);
}

TEST_F(BrowserPageTest, DevicesPluggedWhileTheWorkerIsStoppedAreHeardAndStopsCostNoLongerWaits) {
    // The page notes how long each of its connections took to come back.
    const Tab tab = browser_->Open(origin_ + "/page.html");
    browser_->Evaluate(tab.session, R"(
        window.rejoins = [];
        window.addEventListener("praxo-reply", (event) => {
          const message = JSON.parse(event.detail);
          if (message.event === "Closed") window.closedAt = performance.now();
          if (message.event === "Opened" && window.closedAt)
            rejoins.push((performance.now() - window.closedAt) / 1000);
        });)");
    EXPECT_EQ(browser_->Evaluate(tab.session, kCall), "serial:");
    ASSERT_TRUE(browser_->WaitUntil(tab, "opened === 1"));
    browser_->Send("ServiceWorker.enable", json::object(), tab.session);

    std::vector<std::string> heard;
    constexpr int kStops = 5;
    for (int stop = 1; stop <= kStops; ++stop) {
        ASSERT_TRUE(browser_->Send("ServiceWorker.stopAllWorkers", json::object(), tab.session)
                        .contains("result"));
        // Plugged before the page has connected again.
        PluggedDevice device("COM" + std::to_string(stop),
                             DeviceNamed("GAP", stop, static_cast<uint32_t>(stop)));
        heard.push_back("+GAP-00" + std::to_string(stop) + "-0000000" + std::to_string(stop));
        ASSERT_EQ(browser_->Events(tab, heard.size()), heard) << "stop " << stop;
        device.Sim().CloseLine();
        device.Unplug();
        heard.push_back("-");
        ASSERT_EQ(browser_->Events(tab, heard.size()), heard) << "stop " << stop;
    }
    // The first wait each time (a second, and the new host's start, which a
    // loaded machine slows), not one doubling with every stop: that one alone
    // would have reached sixteen seconds by the last stop.
    const json rejoins = browser_->Evaluate(tab.session, "rejoins");
    ASSERT_TRUE(rejoins.is_array() && rejoins.size() == kStops) << rejoins.dump();
    for (const json& seconds : rejoins) EXPECT_LT(seconds.get<double>(), 12.0) << rejoins.dump();
}

TEST_F(BrowserPageTest, CallsThePageGaveUpOnAreDroppedSoThatALaterCallIsNotQueuedBehindThem) {
    // A device that answers late, well within the control's waits.
    RestartBrowser(FastTimingText() + ",byte=5000,attempt=5000");
    PluggedDevice device("COM1", DeviceNamed("SLOW", 1, 1));
    device.Sim().Faults().DelayReplies(1000, 500ms);
    const Tab tab = browser_->Open(origin_ + "/page.html");
    EXPECT_EQ(browser_->Evaluate(tab.session, kCall), "serial:SLOW-001-00000001");
    const size_t before = device.InfoRequests();
    // A burst of calls the page gives up on after a second instead of its usual wait.
    const json burst = browser_->Evaluate(tab.session, R"((async () => {
        const wait = window.setTimeout;
        window.setTimeout = (action, ms, ...rest) => wait(action, Math.min(ms, 1000), ...rest);
        const calls = [];
        for (let i = 0; i < 8; ++i) calls.push()" + std::string(kCall) +
                                                           R"();
        window.setTimeout = wait;
        return Promise.all(calls);
      })())");
    ASSERT_TRUE(burst.is_array()) << burst.dump();
    size_t answered = 0;
    for (const json& answer : burst) {
        if (answer == "serial:SLOW-001-00000001") {
            ++answered;
        } else {
            EXPECT_EQ(answer, "error:the device adapter did not answer in time");
        }
    }
    EXPECT_EQ(browser_->Evaluate(tab.session, kCall), "serial:SLOW-001-00000001");
    // Every call of the burst reached the device before, and the later call
    // after them (nine). Now it hears the calls answered within the page's
    // second (two at most), those the host began before it read the page's
    // give-ups (a loaded machine delays them) and the later call: at least two
    // of the burst never reach it.
    EXPECT_LE(device.InfoRequests() - before, 7u) << answered << " answered: " << burst.dump();
}

TEST_F(BrowserPageTest, AnOriginAllowedInAnotherFormOfItsAddressLetsInThePageAtThatAddress) {
    PluggedDevice device("COM1", DeviceNamed("FORM", 1, 1));
    const std::string port = std::to_string(port_);
    for (const std::string& entry :
         {"http://127.1:" + port, "http://2130706433:" + port, "http://0x7f.0.0.1:" + port}) {
        platform::Registry::WriteString(platform::Hive::CurrentUser, AxPraxo::Host::kSettingsKey,
                                        AxPraxo::Host::kAllowedOriginsValue, entry);
        const Tab tab = browser_->Open(origin_ + "/page.html");
        EXPECT_EQ(browser_->Evaluate(tab.session, kCall), "serial:FORM-001-00000001") << entry;
        browser_->Close(tab);
    }
}
