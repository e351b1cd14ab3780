#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/base/log.h"
#include "core/tests/support/fresh_process.h"

using namespace vesko;

namespace {

// The sink slot can be filled once per process; tests that fill it run in a
// freshly started copy of this program, so the parent keeps an empty slot.
using vesko::testing::in_fresh_process;

std::atomic<int> first_calls{0};
std::atomic<int> second_calls{0};
std::string first_last;  // written only by single-threaded callers
void first_sink(std::string_view line) {
    first_calls.fetch_add(1);
    first_last = std::string(line);
}
void second_sink(std::string_view) { second_calls.fetch_add(1); }
void counting_sink(std::string_view) { first_calls.fetch_add(1); }

}  // namespace

TEST(CoreLog, WithoutSinkWritesLineAndLineFeedToStderr) {
    ::testing::internal::CaptureStderr();
    core_log("udp-rx: socket closed");
    core_log("");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "udp-rx: socket closed\n\n");
}

TEST(CoreLog, SecondSinkChangesNothing) {
    in_fresh_process([] {
        set_log_sink(&first_sink);
        set_log_sink(&second_sink);
        ::testing::internal::CaptureStderr();
        core_log("tcp-tx: sent Hello");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(first_calls.load(), 1);
        EXPECT_EQ(first_last, "tcp-tx: sent Hello");  // no line end, no stamp added
        EXPECT_EQ(second_calls.load(), 0);
    });
}

TEST(CoreLog, SinkIsCalledOnEveryThreadWhileBeingInstalled) {
    in_fresh_process([] {
        constexpr int threads = 4, lines = 1000;
        ::testing::internal::CaptureStderr();
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([] {
                for (int i = 0; i < lines; ++i) core_log("x");
            });
        }
        set_log_sink(&counting_sink);
        for (auto& t : pool) t.join();
        const std::string before = ::testing::internal::GetCapturedStderr();
        // Every line went either to standard error (before the sink) or to the sink.
        EXPECT_EQ(before.size() / 2 + static_cast<size_t>(first_calls.load()), size_t{threads * lines});
    });
}

TEST(CoreLog, WithoutStandardErrorDropsTheLine) {
    in_fresh_process([] {
        ::close(STDERR_FILENO);
        core_log("nobody hears this");
    });
}
