// The process clock and the time seam that timers are written against.
#pragma once

#include <chrono>
#include <cstdint>

namespace vesko {

// Microseconds since clock_origin, the monotonic instant fixed by the first
// reading of this clock in the process (by any thread).
uint64_t now_micros();

// The origin as a steady_clock instant (fixing it when this is the first reading).
std::chrono::steady_clock::time_point clock_origin();

// What timers read and wait on. Production code uses system_time(); tests drive a ManualTime.
class TimeSource {
public:
    virtual ~TimeSource() = default;
    // Microseconds on the process clock's time line.
    virtual uint64_t now_us() = 0;
    // Waits about us microseconds.
    virtual void sleep_us(uint64_t us) = 0;
};

TimeSource& system_time();

// A clock that moves only when told to; sleeping advances it by the requested time.
class ManualTime final : public TimeSource {
public:
    explicit ManualTime(uint64_t start_us = 0) : now_(start_us) {}
    uint64_t now_us() override { return now_; }
    void sleep_us(uint64_t us) override { now_ += us; }
    void advance_us(uint64_t us) { now_ += us; }
    void set_us(uint64_t us) { now_ = us; }

private:
    uint64_t now_;
};

}  // namespace vesko
