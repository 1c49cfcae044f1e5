// Follows the notifications the agent sends to the utility's notice pipe:
// each new one is described and printed (task progress thinned out), until
// one arrives that ends the step the caller waits for.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "agent/messaging/testing/RecordingNoticeServer.h"
#include "tools/demo/NoticeText.h"
#include "tools/demo/ProgressFilter.h"

namespace kelm::demo {

class NoticeFeed {
public:
    using Print = std::function<void(const std::string& line)>;
    using Ends = std::function<bool(const NoticeLine& line)>;

    NoticeFeed(Zuv::Service::testing::RecordingNoticeServer& server, Print print)
        : server_(server), print_(std::move(print)) {}

    // Prints the notifications in their order of arrival, from where the last
    // call stopped, up to and including the first that `ends` accepts, and
    // returns that one; nothing when `limit` passes first.
    std::optional<NoticeLine> Follow(const Ends& ends, std::chrono::milliseconds limit);

private:
    Zuv::Service::testing::RecordingNoticeServer& server_;
    Print print_;
    ProgressFilter filter_;
    size_t next_ = 0;
};

}  // namespace kelm::demo
