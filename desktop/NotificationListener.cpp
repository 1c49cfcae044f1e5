/*
 * Serves the notice pipe on a thread of its own. Start creates the pipe before it launches the
 * thread, Listen then takes one client after another, and the destructor sets the event that ends
 * the wait before it joins; joining first could block forever.
 */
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

bool CNotificationListener::Start() {
    // Also true once Listen has ended, since a finished thread stays joinable until joined.
    if (thread_.joinable()) return true;
    server_ = std::make_unique<Zuv::Service::CNamedPipeServer>(kNoticeLimit);
    if (!server_->Create(pipe_)) {
        // No thread was started, so a later Start can try again. Here onFailure_ runs on the
        // caller's thread.
        server_.reset();
        onFailure_();
        return false;
    }
    thread_ = std::thread([this] { Listen(); });
    return true;
}

void CNotificationListener::Listen() {
    try {
        const Zuv::StopHandles stops{&stop_};
        int signalled = -1;
        for (;;) {
            if (!server_->WaitForClient(stops, signalled)) {
                // An index of 0 or more means the stop event ended the wait, which is not a
                // failure.
                if (signalled >= 0) break;
                // The pipe itself failed: nothing more can arrive.
                onFailure_();
                break;
            }
            std::string notice;
            // A message that cannot be read is dropped, and the loop waits for the next client.
            if (server_->ReadRequest(notice)) onNotice_(std::move(notice));
        }
    } catch (const std::exception& error) {
        ZR480::Greyfin::Logger().Warning(kLogLevel, "CNotificationListener - ended by: %s",
                                         error.what());
    }
    server_->Close();
}

}  // namespace NvxUpdate
