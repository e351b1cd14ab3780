// What keeps the host's handshakes from being used against it: a throttle on wrong
// passwords per source address, and a cap on the handshakes in progress.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace vesko {

// Wrong passwords per source address. The first three within 60 s are answered at once;
// while an address has more on record, each Hello from it waits before its password is
// checked: 1 s once it has four, doubling with each further one up to 30 s. The record
// lapses 60 s after its latest wrong password. Only wrong passwords count.
class PasswordThrottle {
public:
    static constexpr uint32_t kFreeAttempts = 3;
    static constexpr uint64_t kFirstDelayUs = 1'000'000;
    static constexpr uint64_t kMaxDelayUs = 30'000'000;
    static constexpr uint64_t kLapseUs = 60'000'000;

    // How long a Hello from ipv4 arriving at now_us waits before its password is checked.
    uint64_t delay_us(uint32_t ipv4, uint64_t now_us);
    void record_wrong(uint32_t ipv4, uint64_t now_us);

private:
    struct Record {
        uint32_t wrong = 0;
        uint64_t last_wrong_us = 0;
    };
    static bool lapsed(const Record& record, uint64_t now_us);

    std::mutex mutex_;  // guards records_; never held while waiting
    std::unordered_map<uint32_t, Record> records_;
};

// Handshakes in progress: at most 16 in all and 4 from one source address, so that idle
// or slow connections cannot hold the host's handshake threads and throttle waits.
class HandshakeLimiter {
public:
    static constexpr uint32_t kMaxTotal = 16;
    static constexpr uint32_t kMaxPerAddress = 4;

    // Counts one handshake from ipv4 until the slot is dropped or released.
    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& other) noexcept : limiter_(std::exchange(other.limiter_, nullptr)), ipv4_(other.ipv4_) {}
        Slot& operator=(Slot&& other) noexcept {
            if (this != &other) {
                release();
                limiter_ = std::exchange(other.limiter_, nullptr);
                ipv4_ = other.ipv4_;
            }
            return *this;
        }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot() { release(); }
        void release();

    private:
        friend class HandshakeLimiter;
        Slot(std::shared_ptr<HandshakeLimiter> limiter, uint32_t ipv4) : limiter_(std::move(limiter)), ipv4_(ipv4) {}
        std::shared_ptr<HandshakeLimiter> limiter_;
        uint32_t ipv4_ = 0;
    };

    // None when the caps are reached.
    static std::optional<Slot> try_acquire(const std::shared_ptr<HandshakeLimiter>& limiter, uint32_t ipv4);
    uint32_t in_progress() const;

private:
    mutable std::mutex mutex_;  // guards total_ and per_address_
    uint32_t total_ = 0;
    std::unordered_map<uint32_t, uint32_t> per_address_;
};

}  // namespace vesko
