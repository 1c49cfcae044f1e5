// Keeps the utility's agent running. It starts the agent and confirms that
// one answers; when none does (it ended, or it never came up: an agent of an
// earlier run that is still finishing its work holds the single-instance
// lock, and a new one then ends at once; or one is there but does not answer
// in time), it starts it again at intervals, a bounded number of times, until
// one answers. Runs on the UI thread; the waits are timer events, never a
// blocking loop. Once an agent was found silent, each later look first asks
// off the UI thread whether it answers at all, so that a hung agent keeps
// the window waiting once per round, not at every look.
#pragma once

#include <QTimer>
#include <chrono>
#include <functional>

#include "desktop/AgentLink.h"
#include "desktop/BackgroundJob.h"

namespace NvxUpdate {

struct agent_keeper_settings {
    // Between one start and the next look whether an agent answers.
    std::chrono::milliseconds retryInterval{1000};
    // Starts in one round before the keeper gives up (about half a minute).
    int attempts = 30;
};

class CAgentKeeper {
public:
    // Starts an agent, detached; false when it cannot be started at all.
    using StartAgent = std::function<bool()>;
    // Asks the agent: it answered, none is there, or one is there but did
    // not answer in time.
    using Probe = std::function<AgentCall()>;
    // Asks, as Probe, whether the agent answers at all. Runs off the UI
    // thread, so it must own all it uses.
    using Ping = std::function<AgentCall()>;
    // The end of a round: an agent answered, or how the last look ended
    // after every start.
    using Outcome = std::function<void(AgentCall last)>;

    CAgentKeeper(StartAgent start, Probe probe, Ping ping, Outcome outcome,
                 agent_keeper_settings settings = {});

    // Begins a round: starts the agent and asks it, again after each
    // interval until it answers. Nothing while a round is under way.
    void Start();
    // Ends the round under way without an outcome; the answer of a ping
    // still under way is dropped.
    void Stop();
    bool IsStarting() const { return starting_; }

private:
    void Attempt();
    void Looked(AgentCall call);

    StartAgent start_;
    Probe probe_;
    Ping ping_;
    Outcome outcome_;
    const agent_keeper_settings settings_;
    QTimer retry_;
    // Hands the ping's answer to the UI thread; declared after the timer it
    // posts to, so that it is cancelled first.
    CBackgroundJob ping_job_{&retry_};
    bool starting_ = false;
    bool silent_seen_ = false;
    int attempt_ = 0;
};

}  // namespace NvxUpdate
