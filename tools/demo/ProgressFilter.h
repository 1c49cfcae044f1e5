// Keeps a task's progress short on the screen: every begin and end is shown,
// a progress line only when it has moved on by a whole step since the last
// one shown of that task, reached 100 %, or started over (a second pass).
#pragma once

#include <map>
#include <string>
#include <utility>

#include "tools/demo/NoticeText.h"

namespace kelm::demo {

class ProgressFilter {
public:
    explicit ProgressFilter(int stepPercent = 10) : step_(stepPercent) {}

    // True when `line` is worth a line of its own; every notification that is
    // not task progress is.
    bool Show(const NoticeLine& line);

private:
    int step_;
    // The last percent shown per device and task, while the task runs.
    std::map<std::pair<int, std::string>, int> shown_;
};

}  // namespace kelm::demo
