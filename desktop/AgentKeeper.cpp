/*
 * Runs rounds of start and look: Attempt starts the agent and asks it, and Looked either ends the
 * round through outcome_ or arms the single-shot timer that leads back to Attempt.
 */
#include "desktop/AgentKeeper.h"

namespace NvxUpdate {

CAgentKeeper::CAgentKeeper(StartAgent start, Probe probe, Ping ping, Outcome outcome,
                           agent_keeper_settings settings)
    : start_(std::move(start)),
      probe_(std::move(probe)),
      ping_(std::move(ping)),
      outcome_(std::move(outcome)),
      settings_(settings) {
    retry_.setSingleShot(true);
    retry_.setInterval(settings_.retryInterval);
    QObject::connect(&retry_, &QTimer::timeout, [this] { Attempt(); });
}

void CAgentKeeper::Start() {
    if (starting_) return;
    starting_ = true;
    silent_seen_ = false;
    attempt_ = 0;
    Attempt();
}

void CAgentKeeper::Stop() {
    retry_.stop();
    ping_job_.Cancel();
    starting_ = false;
}

void CAgentKeeper::Attempt() {
    ++attempt_;
    // A start while another agent runs is harmless: the new one ends at once.
    if (start_) start_();
    if (!silent_seen_) {
        Looked(probe_());
        return;
    }
    // The step holds its own copy of the ping and uses nothing of the keeper off the UI thread.
    // The outcome it returns does use the keeper, but is dropped once Stop cancels the job.
    ping_job_.Start([this, ping = ping_](const std::atomic<bool>&) -> CBackgroundJob::Outcome {
        const AgentCall call = ping();
        return [this, call] { Looked(call == AgentCall::Answered ? probe_() : call); };
    });
}

void CAgentKeeper::Looked(AgentCall call) {
    if (call == AgentCall::Failed) silent_seen_ = true;
    if (call == AgentCall::Answered || attempt_ >= settings_.attempts) {
        // Cleared before the call, so that the outcome handler can begin a new round with Start.
        starting_ = false;
        outcome_(call);
    } else {
        retry_.start();
    }
}

}  // namespace NvxUpdate
