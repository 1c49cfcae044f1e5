// The main thread's event loop: order, quit, posting from other threads and from signals.
#include "platform/MessageLoop.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>
#include <vector>

namespace {

using platform::MessageLoop;

TEST(MessageLoop, RunsPostedWorkInOrderUntilQuitAndDropsWhatCameAfter) {
    MessageLoop loop;
    std::vector<int> ran;
    loop.Post([&] { ran.push_back(1); });
    loop.Post([&] {
        ran.push_back(2);
        loop.Post([&] { ran.push_back(3); });  // posting from the loop's own work does not block
        loop.Quit();
        // Comes after Quit and must be dropped, while 3, queued just before Quit, still runs.
        loop.Post([&] { ran.push_back(99); });
    });
    loop.Run();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(MessageLoop, WorkFromManyThreadsKeepsEachThreadsOrder) {
    MessageLoop loop;
    constexpr int kThreads = 4, kPosts = 500;
    std::vector<std::vector<int>> seen(kThreads);
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPosts; ++i) loop.Post([&, t, i] { seen[t].push_back(i); });
        });
    }
    // Run holds this thread, so another one waits for the posters. Quitting only after the joins
    // puts all 4 x 500 = 2000 posts ahead of it; an earlier Quit would drop some.
    std::thread quitter([&] {
        for (auto& poster : posters) poster.join();
        loop.Quit();
    });
    loop.Run();
    quitter.join();
    for (const auto& one : seen) {
        ASSERT_EQ(one.size(), static_cast<size_t>(kPosts));
        for (int i = 0; i < kPosts; ++i) EXPECT_EQ(one[i], i);
    }
}

TEST(MessageLoop, TerminationSignalsQuitTheLoopAfterPendingWork) {
    MessageLoop loop;
    // Must come before the raise, as the default action of SIGTERM would end the test process.
    loop.QuitOnSignals({SIGTERM, SIGINT});
    bool ranBefore = false;
    loop.Post([&] { ranBefore = true; });
    loop.Post([] { ::raise(SIGTERM); });
    loop.Run();  // returns only because the signal asked it to
    EXPECT_TRUE(ranBefore);

    MessageLoop second;
    second.QuitOnSignals({SIGINT});
    // kill aims at the whole process, so any thread that does not block SIGINT may get it, whereas
    // raise above aims at the thread that calls it.
    std::thread interrupter([] { ::kill(::getpid(), SIGINT); });
    second.Run();
    interrupter.join();
}

}  // namespace
