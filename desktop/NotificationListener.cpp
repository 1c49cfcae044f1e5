#include "desktop/NotificationListener.h"

#include <exception>

#include "agent/messaging/NamedPipeServer.h"
#include "foundation/Logger.h"

namespace NvxUpdate {

namespace {

constexpr unsigned kLogLevel = 89;

}  // namespace

CNotificationListener::CNotificationListener(NoticeHandler onNotice, FailureHandler onFailure,
                                             std::string pipe)
    : onNotice_(std::move(onNotice)), onFailure_(std::move(onFailure)), pipe_(std::move(pipe)) {}

CNotificationListener::~CNotificationListener() {
    stop_.Set();
    if (thread_.joinable()) thread_.join();
}

void CNotificationListener::Start() {
    if (!thread_.joinable()) thread_ = std::thread([this] { Listen(); });
}

void CNotificationListener::Listen() {
    try {
        Zuv::Service::CNamedPipeServer server(kNoticeLimit);
        if (!server.Create(pipe_)) {
            onFailure_();
            return;
        }
        const Zuv::StopHandles stops{&stop_};
        int signalled = -1;
        for (;;) {
            if (!server.WaitForClient(stops, signalled)) {
                if (signalled >= 0) break;
                // The pipe itself failed: nothing more can arrive.
                onFailure_();
                break;
            }
            std::string notice;
            if (server.ReadRequest(notice, stops)) onNotice_(std::move(notice));
        }
        server.Close();
    } catch (const std::exception& error) {
        ZR480::Greyfin::Logger().Warning(kLogLevel, "CNotificationListener - ended by: %s",
                                         error.what());
    }
}

}  // namespace NvxUpdate
