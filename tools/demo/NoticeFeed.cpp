/*
 * Follow walks the server's received texts from an index kept between calls, so a notice the
 * filter hides is still put to the caller's test and none is described twice.
 */
#include "tools/demo/NoticeFeed.h"

namespace kelm::demo {

std::optional<NoticeLine> NoticeFeed::Follow(const Ends& ends, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const std::vector<std::string> received = server_.Received();
        while (next_ < received.size()) {
            NoticeLine line = DescribeNotice(received[next_++]);
            if (filter_.Show(line)) print_(line.text);
            if (ends(line)) return line;
        }
        // Rounded up, so with 0.4 ms left it waits 1 ms instead of giving up early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        server_.WaitForCount(next_ + 1, left);
    }
}

}  // namespace kelm::demo
