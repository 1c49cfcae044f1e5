/*
 * Plays the agent's side of a request pipe with scripted answers and can push notices to the
 * notice pipe. A single thread accepts a client, reads one message, picks the answer by the name
 * of its root element, records the request, then replies, stays silent or hangs. Callers on other
 * threads share the script and the request list with it under mutex_, while stop_ and resumed_ are
 * the events that end its waits.
 */
#include "tools/fake-agent/FakeAgent.h"

#include <tinyxml.h>

#include <algorithm>
#include <stdexcept>

#include "agent/messaging/NoticeSender.h"
#include "foundation/XmlDocument.h"
#include "shared_messages/Notifications.h"

namespace kelm::tools {

namespace {

constexpr size_t kRequestLimit = 16u << 20;
constexpr std::chrono::milliseconds kListenerPollPause{10};

}  // namespace

FakeAgent::FakeAgent(const std::string& pipe) {
    if (!pipe_.Create(pipe)) throw std::runtime_error("fake agent: " + pipe_.Error());
    // Set without the lock, which is fine only because the serving thread starts on the next line.
    script_["getalldevinfo"] = Answer::Reply("<result></result>");
    thread_ = std::thread([this] { Serve(); });
}

FakeAgent::~FakeAgent() {
    // Must come before the join: the thread may be blocked in Accept, in a read or write, or in a
    // hang, and the stop event ends each of these.
    stop_.Set();
    thread_.join();
    pipe_.Close();
}

void FakeAgent::Script(const std::string& rootName, Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_[rootName] = std::move(answer);
}

void FakeAgent::Resume() { resumed_.Set(); }

std::vector<std::string> FakeAgent::Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool FakeAgent::WaitForRequests(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool FakeAgent::Notify(const std::string& text, std::chrono::milliseconds deadline) {
    // The agent's own sender gives up at once when nobody listens; here a
    // listener that is still starting is waited for.
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        std::string answer;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const auto result = platform::CallPipe(Zuv::Service::kNoticePipeName, text, answer,
                                               Zuv::Service::kNoticeAnswerLimit, left);
        // NoReply counts as delivered too; only NoServer is tried again, until the deadline runs
        // out.
        if (result == platform::PipeCall::Reply || result == platform::PipeCall::NoReply)
            return true;
        if (result != platform::PipeCall::NoServer) return false;
        // Nothing can set this temporary event, so the wait is a plain pause of at most 10 ms, or
        // less when less time is left.
        platform::Event().Wait(std::min(left, kListenerPollPause));
    }
}

FakeAgent::Answer FakeAgent::AnswerFor(const std::string& request) {
    TiXmlDocument document;
    ZR480::Utilities::ParseXmlDocument(document, request);
    const std::string root = Zuv::Service::GetRootName(document);
    if (root.empty()) return Answer::NoReply();
    // The answer is copied out under the lock, so the pipe write later runs without holding it.
    std::lock_guard<std::mutex> lock(mutex_);
    const auto scripted = script_.find(root);
    return scripted != script_.end() ? scripted->second : Answer::Reply("<ok/>");
}

void FakeAgent::Serve() {
    const platform::Waitable stops[] = {stop_};
    for (;;) {
        const auto accepted = pipe_.Accept(stops);
        if (accepted.status == platform::PipeServer::AcceptStatus::Stopped ||
            accepted.status == platform::PipeServer::AcceptStatus::Failed)
            return;
        if (accepted.status != platform::PipeServer::AcceptStatus::Connected) continue;
        std::string request;
        if (pipe_.ReadMessage(request, kRequestLimit, stops) != platform::PipeIo::Ok) continue;
        const Answer answer = AnswerFor(request);
        {
            // Recorded after the answer is chosen and before it is sent. A client that has its
            // reply therefore finds its request in Requests(), and a Script call made after
            // WaitForRequests returns cannot change the answer to a request already counted.
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
        }
        changed_.notify_all();
        if (answer.kind == Answer::Kind::Reply) {
            pipe_.WriteMessage(answer.text, stops);
        } else if (answer.kind == Answer::Kind::Hang) {
            const platform::Waitable hangEnds[] = {stop_, resumed_};
            // Index 1 is resumed_; any other result ends the thread. Until then the client stays
            // connected and no other is served.
            if (platform::WaitAny(hangEnds, platform::kInfinite) != 1) return;
        }
    }
}

}  // namespace kelm::tools
