/*
 * Decides which task lines are shown by remembering the last percent shown per device and task,
 * and forgets it at the task's end.
 */
#include "tools/demo/ProgressFilter.h"

namespace kelm::demo {

bool ProgressFilter::Show(const NoticeLine& line) {
    if (line.element != "taskprocess") return true;
    const auto task = std::make_pair(line.device, line.task);
    if (line.phase == "end") {
        shown_.erase(task);
        return true;
    }
    const auto last = shown_.find(task);
    // With step 10 and 20 shown last, 29 is hidden, 30 passes, and so does 5.
    const bool show = line.phase != "inprogress" || last == shown_.end() ||
                      line.percent >= last->second + step_ || line.percent < last->second ||
                      (line.percent == 100 && last->second < 100);
    if (show) shown_[task] = line.percent;
    return show;
}

}  // namespace kelm::demo
