#include "host/udp_pacing.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/base/clock.h"

namespace vesko {

namespace {

// The futex calls take the word's address as a plain 32-bit integer.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
static_assert(std::atomic<uint32_t>::is_always_lock_free);

uint32_t* futex_address(const std::atomic<uint32_t>& word) {
    return reinterpret_cast<uint32_t*>(const_cast<std::atomic<uint32_t>*>(&word));
}

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

class MonotonicSenderClock final : public SenderClock {
public:
    int64_t now_ns() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - clock_origin())
            .count();
    }

    void sleep_ns(int64_t ns) override {
        if (ns <= 0) return;
        timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
        }
    }

    void spin_until_ns(int64_t deadline_ns) override {
        while (now_ns() < deadline_ns) cpu_pause();
    }

    void wait_for_word_change(const std::atomic<uint32_t>& word, uint32_t seen, uint64_t timeout_ms) override {
        // FUTEX_WAIT measures a relative timeout on the monotonic clock. A
        // spurious or interrupted wake is harmless: the caller looks at its
        // queue again either way.
        timespec ts{static_cast<time_t>(timeout_ms / 1000), static_cast<long>(timeout_ms % 1000) * 1'000'000};
        syscall(SYS_futex, futex_address(word), FUTEX_WAIT_PRIVATE, seen, &ts, nullptr, 0);
    }
};

}  // namespace

SenderClock& system_sender_clock() {
    // Never destroyed: detached threads keep using it while the process exits.
    static auto* clock = new MonotonicSenderClock;
    return *clock;
}

void wake_word_waiter(std::atomic<uint32_t>& word) {
    syscall(SYS_futex, futex_address(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

int64_t burst_allowance_ns(uint64_t rate_mbps) {
    return static_cast<int64_t>(131'072'000 / std::max<uint64_t>(rate_mbps, 1));
}

int64_t transmit_time_ns(uint64_t cost_bytes, uint64_t rate_mbps) {
    return static_cast<int64_t>(cost_bytes * 8000 / std::max<uint64_t>(rate_mbps, 1));
}

int64_t Pacer::advance(int64_t now_ns, uint64_t cost_bytes, uint64_t rate_mbps) {
    // The deadline never lags more than the burst allowance behind now, so an
    // idle sender earns at most 16 KiB of back-to-back sending.
    const int64_t floor = now_ns - burst_allowance_ns(rate_mbps);
    const int64_t base = deadline_ns_ ? std::max(*deadline_ns_, floor) : floor;
    deadline_ns_ = base + transmit_time_ns(cost_bytes, rate_mbps);
    return *deadline_ns_;
}

void Pacer::pace(SenderClock& clock, uint64_t cost_bytes, uint64_t rate_mbps, bool wait) {
    const int64_t now = clock.now_ns();
    const int64_t deadline = advance(now, cost_bytes, rate_mbps);
    if (!wait) return;
    const int64_t remaining = deadline - now;
    if (remaining < kMinPaceWaitNs) return;
    if (remaining > kMaxSpinNs) clock.sleep_ns(remaining - kSpinTailNs);
    clock.spin_until_ns(deadline);
}

}  // namespace vesko
