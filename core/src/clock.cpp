#include "core/src/clock.h"

#include <mutex>
#include <time.h>

namespace vesko {

namespace {

std::once_flag origin_once;
std::chrono::steady_clock::time_point origin;

class SystemTime final : public TimeSource {
public:
    uint64_t now_us() override { return now_micros(); }
    void sleep_us(uint64_t us) override {
        // clock_nanosleep on the monotonic clock keeps sub-millisecond waits short.
        timespec ts{static_cast<time_t>(us / 1'000'000), static_cast<long>(us % 1'000'000) * 1000};
        while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
        }
    }
};

}  // namespace

std::chrono::steady_clock::time_point clock_origin() {
    std::call_once(origin_once, [] { origin = std::chrono::steady_clock::now(); });
    return origin;
}

uint64_t now_micros() {
    const auto start = clock_origin();
    const auto now = std::chrono::steady_clock::now();
    if (now < start) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - start).count());
}

TimeSource& system_time() {
    static SystemTime instance;
    return instance;
}

}  // namespace vesko
