/*
 * Runs the request and reply cycle of one pipe for a single thread, without locks of its own.
 * After Create, the caller repeats WaitForClient, ReadRequest and WriteReply: the first stores a
 * whole request in request_, the second moves it out, and the third answers the client that is
 * still connected. Stop events are turned into waitables in their given order, so the position
 * that fired can go straight back to the caller.
 */
#include "agent/messaging/NamedPipeServer.h"

#include "foundation/Logger.h"

namespace Zuv::Service {

namespace {

constexpr unsigned kLogLevel = 88;

}  // namespace

// Close comes first, so a failed Create also leaves the previous pipe closed.
bool CNamedPipeServer::Create(const std::string& name) {
    Close();
    name_ = name;
    if (name.empty()) return false;
    if (pipe_.Create(name)) return true;
    ZR480::Greyfin::Logger().Warning(kLogLevel,
                                     "Zuv::Service::CNamedPipeServer::Create() - pipe %s: %s",
                                     name.c_str(), pipe_.Error().c_str());
    return false;
}

bool CNamedPipeServer::WaitForClient(const StopHandles& stops, int& index) {
    index = -1;
    // Drops a request that was never read, so it cannot be taken for the next client's.
    request_.clear();
    if (!pipe_.IsOpen()) return false;
    const auto waitables = ToWaitables(stops);
    using Status = platform::PipeServer::RequestStatus;
    for (;;) {
        const auto result = pipe_.NextRequest(request_, requestLimit_, clientTimeout_, waitables);
        switch (result.status) {
            case Status::Request:
                // Ends a run of failures, so that the next one is logged again.
                acceptFailing_ = false;
                return true;
            case Status::Stopped:
                index = result.stopIndex;
                return false;
            case Status::Refused:
                ZR480::Greyfin::Logger().Warning(kLogLevel,
                                                 "Zuv::Service::CNamedPipeServer::WaitForClient() "
                                                 "- pipe %s refused a client of user %u "
                                                 "(process %d)",
                                                 name_.c_str(),
                                                 static_cast<unsigned>(result.peerUid),
                                                 static_cast<int>(result.peerPid));
                continue;
            case Status::TooLarge:
                ZR480::Greyfin::Logger().Warning(
                    kLogLevel,
                    "Zuv::Service::CNamedPipeServer::WaitForClient() - pipe %s: "
                    "request over %zu bytes dropped",
                    name_.c_str(), requestLimit_);
                continue;
            case Status::TimedOut:
                ZR480::Greyfin::Logger().Warning(
                    kLogLevel,
                    "Zuv::Service::CNamedPipeServer::WaitForClient() - pipe %s: "
                    "no request within %lld ms, client dropped",
                    name_.c_str(), static_cast<long long>(clientTimeout_.count()));
                continue;
            case Status::Failed: {
                // The flag is a member because each failure returns to the caller, and a run of
                // failures spans several calls.
                if (!acceptFailing_) {
                    ZR480::Greyfin::Logger().Warning(
                        kLogLevel,
                        "Zuv::Service::CNamedPipeServer::WaitForClient() - pipe %s failed: %s",
                        name_.c_str(), pipe_.Error().c_str());
                    acceptFailing_ = true;
                }
                // A failure that lasts (no descriptors left) leaves the client
                // queued and the pipe readable, so trying again at once would spin.
                const int stopped = platform::WaitAny(waitables, acceptRetryDelay_);
                // With two stops, the second one firing during the delay gives index 1. If the
                // delay just runs out, index stays -1.
                if (stopped >= 0) index = stopped;
                return false;
            }
        }
    }
}

bool CNamedPipeServer::ReadRequest(std::string& request) {
    request.clear();
    if (!pipe_.HasClient()) return false;
    // A second call for the same client still returns true, but with an empty request.
    request = std::move(request_);
    request_.clear();
    return true;
}

bool CNamedPipeServer::WriteReply(const std::string& reply, const StopHandles& stops) {
    // Checked before the empty reply, so that without a client even an empty reply returns false.
    if (!pipe_.HasClient()) return false;
    if (reply.empty()) return true;
    return pipe_.WriteMessage(reply, ToWaitables(stops), clientTimeout_) == platform::PipeIo::Ok;
}

// Leaves name_, request_ and the failure flag as they are; the next Create or wait resets what it
// needs.
void CNamedPipeServer::Close() { pipe_.Close(); }

}  // namespace Zuv::Service
