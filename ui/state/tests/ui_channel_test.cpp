#include <gtest/gtest.h>

#include <thread>

#include "ui/state/app_state.h"
#include "ui/state/tests/support/app_fakes.h"

namespace vesko::ui {
namespace {

using testing::AppFixture;

// Every producer's posts are applied in its own order, whatever the interleaving, and a
// burst costs far fewer wake-ups than posts.
TEST(UiEventChannel, EightProducersKeepTheirOrder) {
    AppFixture fx;
    AppHandle app = fx.make();
    constexpr int kThreads = 8;
    constexpr int kPosts = 1000;
    // Each post is a HostStatus "t:i"; an observer records what was applied.
    std::vector<std::vector<int>> seen(kThreads);
    Subscription sub = app->observe([&](AppModel& e) {
        const auto& peer = e.read().host_peer;
        if (!peer) return true;
        const size_t colon = peer->find(':');
        seen[std::stoul(peer->substr(0, colon))].push_back(std::stoi(peer->substr(colon + 1)));
        return true;
    });
    std::vector<std::thread> producers;
    const UiEventSender tx = app->read().events_tx;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([tx, t] {
            for (int i = 0; i < kPosts; ++i) tx.post(event::HostStatus{std::to_string(t) + ":" + std::to_string(i)});
        });
    }
    // Drain on this thread (the UI thread) while they post.
    size_t total = 0;
    while (total < kThreads * kPosts) {
        fx.executor->run_until_posted(std::chrono::milliseconds(50));
        total = 0;
        for (auto& s : seen) total += s.size();
    }
    for (auto& p : producers) p.join();
    fx.executor->run_pending();
    for (size_t t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPosts));
        for (size_t i = 0; i < kPosts; ++i) ASSERT_EQ(seen[t][i], static_cast<int>(i)) << "producer " << t;
    }
    EXPECT_LT(fx.executor->posted(), static_cast<size_t>(kThreads * kPosts));
}

TEST(UiEventChannel, NothingIsAppliedAfterAppStateIsGone) {
    AppFixture fx;
    AppHandle app = fx.make();
    const UiEventSender tx = app->read().events_tx;
    std::weak_ptr<UiEventTask> task = app->read().event_task;
    int applied = 0;
    Subscription sub = app->observe([&](AppModel&) {
        ++applied;
        return true;
    });
    EXPECT_TRUE(tx.post(event::Scanning{false}));
    fx.executor->run_pending();
    EXPECT_EQ(applied, 1);
    EXPECT_TRUE(tx.post(event::Scanning{true}));  // queued, its drain not yet run
    sub.reset();
    app.reset();
    EXPECT_TRUE(task.expired()) << "the task lives in AppState";
    fx.executor->run_pending();  // the queued drain finds nothing to run
    EXPECT_FALSE(tx.post(event::Scanning{true})) << "posts fail once the receiver has gone";
    EXPECT_EQ(applied, 1);
}

TEST(UiEventChannel, DrainAfterTheEntityWentDropsAndCloses) {
    // The task outlives the model store (held by a drain in flight): it drops the queue and closes.
    AppFixture fx;
    AppHandle app = fx.make();
    const UiEventSender tx = app->read().events_tx;
    std::shared_ptr<UiEventTask> task = app->read().event_task;
    tx.post(event::Scanning{false});
    tx.post(event::Scanning{true});
    app.reset();
    EXPECT_EQ(task->drain(), 0u);
    EXPECT_FALSE(tx.post(event::Scanning{true}));
}

TEST(UiEventChannel, SinksPostTheirEvents) {
    AppFixture fx;
    AppHandle app = fx.make();
    HostStatusSink host = host_status_sink(app->read().events_tx);
    std::function<void()> session = session_event_sink(app->read().events_tx);
    host(std::string("peer · 1920×1080 · D1"));
    fx.executor->run_pending();
    EXPECT_EQ(app->read().host_peer, "peer · 1920×1080 · D1");
    host(std::nullopt);
    session();
    fx.executor->run_pending();
    EXPECT_FALSE(app->read().host_peer);
}

}  // namespace
}  // namespace vesko::ui
