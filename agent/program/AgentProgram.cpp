#include "agent/program/AgentProgram.h"

#include <signal.h>

#include <exception>
#include <memory>
#include <stdexcept>

#include "agent/crash/CrashReport.h"
#include "agent/device/DevicePorts.h"
#include "agent/program/ExpirationHours.h"
#include "foundation/DataFolder.h"
#include "foundation/FileUtils.h"
#include "foundation/LogClient.h"
#include "foundation/TextUtils.h"
#include "foundation/VersionUtils.h"
#include "foundation/language/LanguageSelection.h"
#include "lingbox/Lingbox.h"
#include "platform/CrashHandler.h"
#include "platform/ExecutablePath.h"
#include "platform/FileLock.h"
#include "update/store/LocalStoreCleanerThread.h"

namespace Zuv::Service {

namespace {

constexpr unsigned kLogLevel = CServiceAdapter::kLogLevel;
// The window's messages carry their words only; a block of data sent along
// is never read, so a large one is refused rather than taken in.
constexpr std::uint32_t kWindowDataLimit = 4096;

ZR480::Greyfin::ILogClient& Log() { return ZR480::Greyfin::Logger(); }

}  // namespace

CAgentProgram::CAgentProgram(platform::MessageLoop& loop, ZR480::Greyfin::CLogClient* log,
                             AgentSettings settings)
    : loop_(loop),
      log_(log),
      settings_(std::move(settings)),
      service_(log, settings_.service),
      directory_(service_),
      commandPipe_(
          service_, [this] { loop_.Quit(); }, settings_.utilityPipe),
      uinPipe_(kUinPipeName, directory_, log, settings_.devicePipes),
      queryPipe_(kDeviceQueryPipeName, directory_, settings_.devicePipes),
      watcher_(
          [this](const platform::PortChange& change) {
              _post([this, change] { service_.OnPortChange(change); });
          },
          true, settings_.assignRetry),
      window_(kAgentWindowName,
              platform::EndpointServer::Options{
                  .maxDataLength = kWindowDataLimit, .report = [](const std::string& text) {
                      Log().Warning(kLogLevel, "AgentZUVWindow - %s", text.c_str());
                  }}) {
    windowThread_ = std::thread([this] { _serve_window(); });
}

CAgentProgram::~CAgentProgram() { DoCleanup(); }

std::wstring CAgentProgram::_get_app_version() {
    std::wstring version;
    try {
        ZR480::Utilities::GetFileVersionString(platform::ExecutableDir() / "AgentZUV", version);
    } catch (const std::exception&) {
        // Without our own folder there is no file to take the version of.
    }
    return version;
}

void CAgentProgram::_post(std::function<void()> task) {
    loop_.Post([task = std::move(task)] {
        try {
            task();
        } catch (const std::exception& e) {
            Log().Warning(kLogLevel, "AgentZUV - a main-loop task failed: %s", e.what());
        }
    });
}

void CAgentProgram::_serve_window() {
    platform::CrashHandlerThread crashReport;
    const auto handler = [this](const platform::EndpointMessage& message) {
        if (message.message != WM_FIRMWARE_CACHING) return std::optional<std::uint32_t>(0);
        // Answered once the loop has handled it, so that the sender knows the
        // expiration is set; shared, since a late loop may still set it.
        auto handled = std::make_shared<platform::Event>(platform::Event::Mode::ManualReset, false);
        _post([this, handled] {
            service_.OnFirmwareCachingRequest();
            handled->Set();
        });
        platform::WaitAny({*handled, windowStop_}, settings_.windowAnswerLimit);
        return std::optional<std::uint32_t>(0);
    };
    try {
        if (!window_.Run(windowStop_, handler))
            Log().Warning(kLogLevel, "AgentZUVWindow - the wait for messages failed");
    } catch (const std::exception& e) {
        Log().Warning(kLogLevel, "AgentZUVWindow - serving ended: %s", e.what());
    }
}

void CAgentProgram::DoPrepare() {
    const std::filesystem::path dataFolder = ZR480::Greyfin::DataFolder();
    ZR480::Utilities::CreateDirectoryTree(dataFolder);
    ZR480::Greyfin::InitLogFolder(log_);
    Localization::ApplyCurrentLanguage();

    ServicePreparation preparation;
    preparation.dataFolder = dataFolder;
    preparation.appVersion = _get_app_version();
    Log().Trace(kLogLevel, "Zuv::Service::CServiceAdapter::DoPrepare() - app version: %s",
                ZR480::Utilities::ToUtf8(preparation.appVersion).c_str());
    preparation.expirationHours = ReadFirmwareExpirationHours();
    preparation.adapterTiming = settings_.adapter;
    service_.Prepare(preparation);
    // Before any work is queued: a worker watches only the stop it was started with.
    service_.DeviceQueue().SetExternalStop(&service_.StopEvent());
    service_.ServerQueue().SetExternalStop(&service_.StopEvent());

    // Watching starts before the scan, so that a device plugged in between
    // the two is not missed; one found by both is read once.
    if (!watcher_.Start())
        Log().Warning(kLogLevel, "AgentZUV - ports cannot be watched; arrivals go unnoticed");
    service_._queue_get_device_info(Nvx::Hw::FindDevicePorts(), false);

    commandPipe_.Start();
    if (auto* check = service_.CheckThread()) check->Start();
    if (auto* cleaner = service_.Cleaner()) cleaner->Start();
    uinPipe_.Start();
    queryPipe_.Start();
}

void CAgentProgram::DoCleanup() {
    if (cleanedUp_) return;
    cleanedUp_ = true;
    Log().Trace(kLogLevel, "Zuv::Service::CServiceAdapter::DoCleanup()");
    // Whatever calls into the service stops first: the pipes (a device pipe's
    // waiting request sees the stop), the window and the watcher (both post
    // to the loop, which has ended), then the service's own threads.
    commandPipe_.Stop();
    uinPipe_.Stop();
    queryPipe_.Stop();
    windowStop_.Set();
    if (windowThread_.joinable()) windowThread_.join();
    watcher_.Stop();
    service_.Shutdown();
    Localization::CLingbox::Instance().CleanUp();
}

namespace {

int RunSingleAgent(ZR480::Greyfin::CLogClient& log) {
    const auto instance = platform::TryLockSingleInstance(kSingleInstanceName);
    if (!instance) return 0;
    // The log folder first, so that the reports of an earlier crash reach a
    // log file when no collector runs; purged before they are logged there,
    // never after; the crash handler before anything else of this run.
    ZR480::Greyfin::InitLogFolder(&log);
    ZR480::Greyfin::PurgeLogFolder();
    InstallCrashReport(ZR480::Greyfin::LogFolder());

    platform::MessageLoop loop;
    loop.QuitOnSignals({SIGTERM, SIGINT});
    std::unique_ptr<CAgentProgram> program;
    try {
        program = std::make_unique<CAgentProgram>(loop, &log, AgentSettings::FromEnvironment());
    } catch (const std::exception& e) {
        log.Warning(0, "AgentZUV - cannot start: %s", e.what());
        return 1;
    }
    program->DoPrepare();
    loop.Run();
    program->DoCleanup();
    return 0;
}

}  // namespace

int RunAgent() {
    ZR480::Greyfin::CLogClient log(false);
    ZR480::Greyfin::SetLogger(&log);
    const int code = RunSingleAgent(log);
    ZR480::Greyfin::SetLogger(nullptr);
    return code;
}

}  // namespace Zuv::Service
