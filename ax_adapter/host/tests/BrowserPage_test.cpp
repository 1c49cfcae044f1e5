// The whole road in a real browser: headless Chromium with the extension
// loaded and the host's manifest in a fresh profile opens a page served on
// 127.0.0.1; the page asks PraxoAdapter.GetSerialNumber() of a simulated
// device, hears OnDeviceArrival when a second one is plugged in, and reports
// both back to the test's server.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "ax_adapter/host/HostManifest.h"
#include "ax_adapter/host/WebHost.h"
#include "ax_adapter/tests/DirectLinkTestSupport.h"
#include "platform/ChildProcess.h"
#include "platform/Registry.h"
#include "platform/com/Com.h"
#include "platform/com/Module.h"
#include "platform/testing/TestSandbox.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char kPage[] = R"(<!doctype html>
<html><body><script>
async function report(kind, text) {
  await fetch("/report/" + kind, { method: "POST", body: text });
}
window.addEventListener("OnDeviceArrival", (event) => report("arrival", event.detail));
(async () => {
  if (!window.PraxoAdapter) return report("error", "no PraxoAdapter on the page");
  try {
    report("serial", await PraxoAdapter.GetSerialNumber());
  } catch (error) {
    report("error", String(error));
  }
})();
</script></body></html>
)";

std::optional<fs::path> FindChromium() {
    for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (fs::exists(candidate)) return fs::path(candidate);
    }
    return std::nullopt;
}

// The page's reports, by kind.
class Reports {
public:
    void Add(const std::string& kind, const std::string& text) {
        std::lock_guard lock(mutex_);
        reports_.emplace(kind, text);
        changed_.notify_all();
    }
    // The first report of `kind` (or of kind "error"), once there is one.
    std::string WaitFor(const std::string& kind) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 90s,
                          [&] { return reports_.count(kind) || reports_.count("error"); });
        if (reports_.count("error")) return "error: " + reports_.find("error")->second;
        const auto found = reports_.find(kind);
        return found == reports_.end() ? "no report" : found->second;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::multimap<std::string, std::string> reports_;
};

}  // namespace

TEST(BrowserPage, APageReadsTheSerialNumberAndHearsAnArrival) {
    const auto chromium = FindChromium();
    if (!chromium) GTEST_SKIP() << "chromium is not installed";

    platform::testing::TestSandbox sandbox("kelm-browser",
                                           platform::testing::TestSandbox::UserFolders::Inside);
    ::setenv("HOME", (sandbox.Path() / "home").c_str(), 1);
    ::setenv("KELM_AX_PRAXO_TIMING", FastTimingText().c_str(), 1);
    std::string error;
    void* module = com::LoadModule(AX_PRAXO_LIBRARY, error);
    ASSERT_TRUE(module) << error;
    ASSERT_EQ(reinterpret_cast<com::DllRegisterServerFn>(
                  com::ModuleSymbol(module, "DllRegisterServer"))(),
              com::S_OK);
    const fs::path profile = sandbox.Path() / "profile";
    ASSERT_TRUE(AxPraxo::Host::InstallHostManifest(profile, PRAXO_WEB_HOST, error)) << error;

    Reports reports;
    httplib::Server server;
    server.Get("/page.html", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(kPage, "text/html");
    });
    server.Post(R"(/report/(\w+))", [&](const httplib::Request& request, httplib::Response&) {
        reports.Add(request.matches[1], request.body);
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread listener([&] { server.listen_after_bind(); });
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    platform::Registry::WriteString(platform::Hive::CurrentUser, AxPraxo::Host::kSettingsKey,
                                    AxPraxo::Host::kAllowedOriginsValue, origin);

    PluggedDevice first("COM1", DeviceNamed("PAGE", 1, 100));
    std::error_code started;
    auto browser = platform::ChildProcess::Start(
        *chromium,
        {"--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--user-data-dir=" + profile.string(), "--load-extension=" EXTENSION_DIR,
         "--disable-extensions-except=" EXTENSION_DIR, origin + "/page.html"},
        started);
    ASSERT_TRUE(browser) << started.message();

    EXPECT_EQ(reports.WaitFor("serial"), "PAGE-001-00000100");
    PluggedDevice second("COM2", DeviceNamed("ARRIVED", 2, 200));
    EXPECT_EQ(reports.WaitFor("arrival"), "ARRIVED-002-00000200");

    browser.reset();
    server.stop();
    listener.join();
}
