// A stand-in for the agent as the desktop utility meets it: it serves the
// command pipe, records every request, answers each from a script keyed by
// the request's root element, and sends notifications to the utility's
// notice pipe exactly as the agent does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "platform/NamedPipe.h"
#include "shared_messages/PipeNames.h"

namespace kelm::tools {

class FakeAgent {
public:
    // What the agent does with a request of one root element.
    struct Answer {
        enum class Kind { Reply, NoReply, Hang } kind = Kind::Reply;
        std::string text;  // with Reply

        static Answer Reply(std::string text) { return {Kind::Reply, std::move(text)}; }
        // Reads the request and drops the connection without a message.
        static Answer NoReply() { return {Kind::NoReply, {}}; }
        // Reads the request and, like a stopped process, keeps that caller
        // and every later one waiting until the agent ends or is resumed.
        static Answer Hang() { return {Kind::Hang, {}}; }
    };

    // Starts serving `pipe` on a thread of its own. Throws std::runtime_error
    // when the pipe cannot be served. Unscripted requests get "<ok/>",
    // "getalldevinfo" an empty list and a request without a root element nothing.
    explicit FakeAgent(const std::string& pipe = Zuv::Service::kUtilityCommandPipeName);
    ~FakeAgent();
    FakeAgent(const FakeAgent&) = delete;
    FakeAgent& operator=(const FakeAgent&) = delete;

    void Script(const std::string& rootName, Answer answer);
    // Ends a hang (the next one, when none is under way): the caller it
    // kept is dropped without a reply, later ones are served again.
    void Resume();

    // Every request read so far, in order, byte for byte.
    std::vector<std::string> Requests();
    // Waits until at least `count` requests were read; false when the time passes first.
    bool WaitForRequests(size_t count, std::chrono::milliseconds timeout);

    // Sends one notification to the utility and waits until it was taken
    // (waiting for a listener that is not up yet); false when nobody took it
    // within `deadline`.
    static bool Notify(const std::string& text,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10));

private:
    void Serve();
    Answer AnswerFor(const std::string& request);

    platform::PipeServer pipe_;
    platform::Event stop_;
    platform::Event resumed_{platform::Event::Mode::AutoReset};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Answer> script_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace kelm::tools
