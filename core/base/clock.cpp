#include "core/base/clock.h"

#include <time.h>
#include <cerrno>

namespace vesko {

namespace {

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
    // A function-local static: concurrent first callers wait for the one
    // initialisation; afterwards the guard check is a single acquire load.
    static const std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
    return origin;
}

uint64_t now_micros() {
    const auto start = clock_origin();
    const auto now = std::chrono::steady_clock::now();
    if (now < start) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - start).count());
}

TimeSource& system_time() {
    // Never destroyed: detached threads keep using it while the process exits.
    static auto* instance = new SystemTime;
    return *instance;
}

}  // namespace vesko
