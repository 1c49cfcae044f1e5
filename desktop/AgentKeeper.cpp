#include "desktop/AgentKeeper.h"

namespace NvxUpdate {

CAgentKeeper::CAgentKeeper(StartAgent start, Probe probe, Outcome outcome,
                           agent_keeper_settings settings)
    : start_(std::move(start)),
      probe_(std::move(probe)),
      outcome_(std::move(outcome)),
      settings_(settings) {
    retry_.setSingleShot(true);
    retry_.setInterval(settings_.retryInterval);
    QObject::connect(&retry_, &QTimer::timeout, [this] { Attempt(); });
}

void CAgentKeeper::Start() {
    if (starting_) return;
    starting_ = true;
    attempt_ = 0;
    Attempt();
}

void CAgentKeeper::Stop() {
    retry_.stop();
    starting_ = false;
}

void CAgentKeeper::Attempt() {
    ++attempt_;
    // A start while another agent runs is harmless: the new one ends at once.
    if (start_) start_();
    const AgentCall call = probe_();
    if (call == AgentCall::Answered || attempt_ >= settings_.attempts) {
        starting_ = false;
        outcome_(call);
    } else {
        retry_.start();
    }
}

}  // namespace NvxUpdate
