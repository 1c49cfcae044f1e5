// The loop every pipe thread of the agent runs: wait for the next whole
// request of any client, answer it, until the stop event. Requests are read
// side by side; they are answered one at a time, in the order they came.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "agent/messaging/NamedPipeServer.h"
#include "platform/Event.h"

namespace Zuv::Service {

class CPipeThread {
public:
    // Builds the reply of one request; an empty reply sends nothing.
    using Handler = std::function<std::string(const std::string& request)>;

    CPipeThread(std::string name, CNamedPipeServer& server, Handler handler);
    // Stops and joins the thread.
    ~CPipeThread();
    CPipeThread(const CPipeThread&) = delete;
    CPipeThread& operator=(const CPipeThread&) = delete;

    // Serves the pipe and starts its thread; a thread still running is
    // stopped and joined first.
    void Start();
    // Sets the stop event and joins the thread; a handler that waits sees the stop.
    void Stop();
    // Manual reset: a stop seen by the handler is still seen by the next wait.
    platform::Event& StopEvent() { return stop_; }

private:
    void Serve();

    const std::string name_;
    CNamedPipeServer& server_;
    const Handler handler_;
    platform::Event stop_{platform::Event::Mode::ManualReset, false};
    std::thread thread_;
};

}  // namespace Zuv::Service
