// The time base of "host-udp-tx" and its pacer: fragments leave at a fixed rate
// with a small burst allowance, and the waits between them are sub-millisecond.
//
// The sender reads time and waits only through SenderClock, so tests drive the
// pacing, the resend hold and the idle notices with ManualSenderClock and read
// every send time off it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace vesko {

// What the sender's waits and deadlines are measured on: nanoseconds on the
// process clock's time line (now_micros × 1000, same origin, monotonic).
class SenderClock {
public:
    virtual ~SenderClock() = default;
    virtual int64_t now_ns() = 0;
    // Sleeps about ns nanoseconds.
    virtual void sleep_ns(int64_t ns) = 0;
    // Returns once the clock has reached deadline_ns, without giving up the processor.
    virtual void spin_until_ns(int64_t deadline_ns) = 0;
    // Waits until word no longer holds seen, at most timeout_ms.
    virtual void wait_for_word_change(const std::atomic<uint32_t>& word, uint32_t seen, uint64_t timeout_ms) = 0;

    uint64_t now_us() {
        const int64_t ns = now_ns();
        return ns > 0 ? static_cast<uint64_t>(ns) / 1000 : 0;
    }
};

// The monotonic clock: clock_nanosleep for sleeps, a pause-hinted spin, futex waits.
SenderClock& system_sender_clock();

// Wakes one thread waiting on word through system_sender_clock (call after changing it).
void wake_word_waiter(std::atomic<uint32_t>& word);

// Moves only when waited on: a sleep or a wait that times out advances it by its
// length, a spin jumps to the deadline, a wait on a word that has moved returns at once.
class ManualSenderClock final : public SenderClock {
public:
    explicit ManualSenderClock(int64_t start_ns = 0) : now_(start_ns) {}
    int64_t now_ns() override { return now_; }
    void sleep_ns(int64_t ns) override { now_ += ns; }
    void spin_until_ns(int64_t deadline_ns) override {
        if (deadline_ns > now_) now_ = deadline_ns;
    }
    void wait_for_word_change(const std::atomic<uint32_t>& word, uint32_t seen, uint64_t timeout_ms) override {
        if (word.load() != seen) return;
        now_ += static_cast<int64_t>(timeout_ms) * 1'000'000;
    }
    void advance_ns(int64_t ns) { now_ += ns; }

private:
    int64_t now_;
};

// Bytes a datagram costs on the wire beyond its UDP payload (IPv4, UDP and
// Ethernet framing), added to every paced datagram.
inline constexpr uint64_t kWireOverheadBytes = 42;
// Waits shorter than this are not waited for.
inline constexpr int64_t kMinPaceWaitNs = 80'000;
// Waits longer than this sleep, all but the last millisecond.
inline constexpr int64_t kMaxSpinNs = 2'000'000;
inline constexpr int64_t kSpinTailNs = 1'000'000;

// 16 KiB at rate_mbps, in nanoseconds (174,762 ns at 750 Mbit/s).
int64_t burst_allowance_ns(uint64_t rate_mbps);
// The time cost_bytes take at rate_mbps, in nanoseconds, truncated.
int64_t transmit_time_ns(uint64_t cost_bytes, uint64_t rate_mbps);

// The pacing deadline of "host-udp-tx".
class Pacer {
public:
    // Advances the deadline by cost_bytes at rate_mbps from the later of the
    // deadline and now minus the burst allowance, and returns it.
    int64_t advance(int64_t now_ns, uint64_t cost_bytes, uint64_t rate_mbps);
    // advance at the clock's now; with wait, then waits until the deadline when
    // it lies kMinPaceWaitNs or more ahead.
    void pace(SenderClock& clock, uint64_t cost_bytes, uint64_t rate_mbps, bool wait);
    // Forgets the deadline (a new session): the next datagrams may burst again.
    void reset() { deadline_ns_.reset(); }
    std::optional<int64_t> deadline_ns() const { return deadline_ns_; }

private:
    std::optional<int64_t> deadline_ns_;
};

}  // namespace vesko
