/*
 * Runs a named pipe server on a thread of its own and hands each request it reads to the handler.
 * Start creates the pipe on the caller's thread; Serve closes it on the pipe thread once stopped.
 * Stop joins that thread, so Start may follow again.
 */
#include "agent/pipes/PipeThread.h"

#include <exception>

#include "foundation/Logger.h"
#include "platform/CrashHandler.h"

namespace Zuv::Service {

CPipeThread::CPipeThread(std::string name, CNamedPipeServer& server, Handler handler)
    : name_(std::move(name)), server_(server), handler_(std::move(handler)) {}

CPipeThread::~CPipeThread() { Stop(); }

void CPipeThread::Start() {
    Stop();
    // Only after the join in Stop: cleared earlier, the event could be missed by the old thread,
    // and the join would not end.
    stop_.Reset();
    // The pipe is served before Start returns, so a client that comes right
    // after finds it.
    if (!server_.Create(name_)) return;  // logged; the agent runs without this pipe
    thread_ = std::thread([this] { Serve(); });
}

void CPipeThread::Stop() {
    stop_.Set();
    if (thread_.joinable()) thread_.join();
}

void CPipeThread::Serve() {
    platform::CrashHandlerThread crashReport;
    const StopHandles stops{&stop_};
    for (;;) {
        int index = -1;
        if (server_.WaitForClient(stops, index)) {
            std::string request;
            if (!server_.ReadRequest(request)) continue;
            std::string reply;
            try {
                reply = handler_(request);
            } catch (const std::exception& e) {
                // The reply is still empty here, so this client gets none and the loop goes on.
                ZR480::Greyfin::Logger().Warning(88, "pipe %s: request failed: %s", name_.c_str(),
                                                 e.what());
            }
            server_.WriteReply(reply, stops);
        } else if (index >= 0) {
            break;
        }
    }
    server_.Close();
}

}  // namespace Zuv::Service
