#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/clock.h"
#include "core/tests/support/fresh_process.h"

using namespace vesko;
using std::chrono::steady_clock;

namespace {

// The origin is fixed by the first reading in a process, so tests about that
// first reading run in a freshly started copy of this program.
using vesko::testing::in_fresh_process;

}  // namespace

TEST(Clock, ThreadsReadingFirstAtOnceShareOneOrigin) {
    in_fresh_process([] {
        constexpr int threads = 8;
        std::latch go(threads);
        std::vector<steady_clock::time_point> seen(threads);
        std::vector<std::thread> pool;
        for (int i = 0; i < threads; ++i) {
            pool.emplace_back([&, i] {
                go.arrive_and_wait();
                now_micros();
                seen[static_cast<size_t>(i)] = clock_origin();
            });
        }
        for (auto& t : pool) t.join();
        for (const auto& origin : seen) EXPECT_EQ(origin, seen[0]);
    });
}

TEST(Clock, OriginIsTheFirstReadingNotProcessStart) {
    in_fresh_process([] {
        const auto before = steady_clock::now();
        const uint64_t first = now_micros();
        const auto after = steady_clock::now();
        EXPECT_GE(clock_origin(), before);
        EXPECT_LE(clock_origin(), after);
        EXPECT_LE(first,
                  static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(after - before).count()));
    });
}

TEST(Clock, CountsWholeMicrosecondsSinceOrigin) {
    const auto origin = clock_origin();
    for (int i = 0; i < 1000; ++i) {
        const auto before = steady_clock::now();
        const uint64_t us = now_micros();
        const auto after = steady_clock::now();
        using std::chrono::duration_cast;
        using std::chrono::microseconds;
        EXPECT_GE(us, static_cast<uint64_t>(duration_cast<microseconds>(before - origin).count()));
        EXPECT_LE(us, static_cast<uint64_t>(duration_cast<microseconds>(after - origin).count()));
    }
}

TEST(Clock, NeverDecreasesOnAThread) {
    std::vector<std::thread> pool;
    std::atomic<int> decreases{0};
    for (int t = 0; t < 4; ++t) {
        pool.emplace_back([&] {
            uint64_t last = now_micros();
            for (int i = 0; i < 200'000; ++i) {
                const uint64_t now = now_micros();
                if (now < last) decreases.fetch_add(1);
                last = now;
            }
        });
    }
    for (auto& t : pool) t.join();
    EXPECT_EQ(decreases.load(), 0);
}

TEST(Clock, ManualTimeMovesOnlyWhenTold) {
    ManualTime time(5);
    EXPECT_EQ(time.now_us(), 5u);
    time.sleep_us(10);
    time.advance_us(1);
    EXPECT_EQ(time.now_us(), 16u);
    time.set_us(2);
    EXPECT_EQ(time.now_us(), 2u);
}
