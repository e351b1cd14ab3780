// What keeps the host's handshakes from being used against it: a throttle on wrong
// passwords per source address, a cap on the handshakes in progress that still leaves
// room for a viewer from another address, and the deadline of a session's start.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/base/clock.h"
#include "core/base/socket.h"

namespace vesko {

// What a viewer waits for HelloAck once it has sent its Hello (the viewer's
// ConnectTimeouts::hello_ack).
inline constexpr uint64_t kViewerHelloAckWaitUs = 15'000'000;
// A handshake makes its session current only this soon after its Hello arrived: later,
// the viewer would give up before its encoder is open, and the session would only have
// replaced the viewer streaming now. The rest of the viewer's wait is for the encoder.
inline constexpr uint64_t kSessionStartDeadlineUs = 12'000'000;
static_assert(kSessionStartDeadlineUs < kViewerHelloAckWaitUs);

// Wrong passwords per source address. The first three within 60 s are answered at once;
// from the fourth on, each Hello from the address waits before its password is checked:
// 1 s, doubling with each further one up to 8 s, so that a viewer with the right password
// still starts its session before the start deadline. The record lapses 60 s after its
// latest wrong password. Only wrong passwords count.
class PasswordThrottle {
public:
    static constexpr uint32_t kFreeAttempts = 3;
    static constexpr uint64_t kFirstDelayUs = 1'000'000;
    static constexpr uint64_t kMaxDelayUs = 8'000'000;
    static constexpr uint64_t kLapseUs = 60'000'000;
    static_assert(kMaxDelayUs < kSessionStartDeadlineUs);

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

// Handshakes in progress: at most 16 hold a slot, 4 from one source address, so that idle
// or slow connections cannot hold the host's handshake threads. When every slot is taken,
// a newcomer takes the slot of (its connection is shut down), in this order:
// - the oldest handshake of the address holding the most slots, if that address holds at
//   least two more than the newcomer's, so a flood from a few addresses cannot keep a
//   viewer from elsewhere out;
// - the oldest handshake that has not delivered its whole Hello within the grace, whatever
//   address holds it, so one silent connection from each of many addresses cannot either;
// - when the newcomer's address has not left a handshake without a Hello lately, the
//   oldest handshake of an address that has: a flood that reopens its connections keeps
//   every slot younger than the grace, and a viewer that sends its Hello at once still
//   gets in.
// A handshake that has delivered its Hello never gives way, even while the host has not yet
// read it. One that waits on the password
// throttle leaves its slot for a place among the waiting (again at most 16, 4 from one
// address), which nobody takes from it.
class HandshakeLimiter {
public:
    static constexpr uint32_t kMaxTotal = 16;
    static constexpr uint32_t kMaxPerAddress = 4;
    // A legitimate viewer sends its Hello as soon as it has connected.
    static constexpr uint64_t kHelloGraceUs = 1'000'000;
    // How long an address that left a handshake without a Hello is remembered for it.
    static constexpr uint64_t kSilentMemoryUs = 60'000'000;
    // Bounds the memory a flood from many addresses can take; the oldest record goes first.
    static constexpr size_t kMaxSilentRecords = 1024;

    // time: what the grace and the memory of silent addresses are measured on.
    explicit HandshakeLimiter(TimeSource& time = system_time()) : time_(time) {}

    // One handshake from ipv4 until it is dropped or released.
    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& other) noexcept
            : limiter_(std::exchange(other.limiter_, nullptr)),
              id_(other.id_),
              ipv4_(other.ipv4_),
              waiting_(other.waiting_),
              hello_(other.hello_) {}
        Slot& operator=(Slot&& other) noexcept {
            if (this != &other) {
                release();
                limiter_ = std::exchange(other.limiter_, nullptr);
                id_ = other.id_;
                ipv4_ = other.ipv4_;
                waiting_ = other.waiting_;
                hello_ = other.hello_;
            }
            return *this;
        }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot() { release(); }
        void release();
        // The handshake's whole Hello has arrived: it no longer gives way to a newcomer, and
        // its address is not remembered as silent when it ends.
        void hello_delivered();
        // Leaves the slot for a place among the handshakes waiting on the throttle. False
        // (and released) when the waiting places of the address or of the host are taken,
        // or when a newcomer has taken this handshake's slot.
        bool start_waiting();

    private:
        friend class HandshakeLimiter;
        Slot(std::shared_ptr<HandshakeLimiter> limiter, uint64_t id, uint32_t ipv4)
            : limiter_(std::move(limiter)), id_(id), ipv4_(ipv4) {}
        std::shared_ptr<HandshakeLimiter> limiter_;
        uint64_t id_ = 0;
        uint32_t ipv4_ = 0;
        bool waiting_ = false;
        bool hello_ = false;
    };

    // A slot for the connection fd from ipv4, taking one from another address when the
    // rules above allow; none when the caps are reached or the connection cannot be
    // duplicated (the limiter keeps a duplicate, to shut it down should it give way).
    static std::optional<Slot> try_acquire(const std::shared_ptr<HandshakeLimiter>& limiter, uint32_t ipv4, int fd);
    // Handshakes holding a slot.
    uint32_t in_progress() const;
    // Handshakes waiting on the throttle.
    uint32_t waiting() const;
    // Handshakes holding a slot past the grace without a whole Hello.
    uint32_t overdue() const;

private:
    struct Holder {
        uint32_t ipv4 = 0;
        Socket connection;  // a duplicate of the handshake's connection
        uint64_t since_us = 0;
        bool hello = false;
    };
    using Holders = std::map<uint64_t, Holder>;
    // The handshake that gives way to a newcomer from ipv4 by the rules above; end() when none.
    Holders::iterator victim_for(uint32_t ipv4, uint64_t now_us);
    Holders::iterator most_crowded_for(uint32_t ipv4);
    // The oldest holder for which gives_way holds and whose Hello has not arrived, even unread.
    template <class Pred>
    Holders::iterator oldest_without_hello(Pred gives_way);
    Holders::iterator oldest_overdue(uint64_t now_us);
    Holders::iterator oldest_of_silent_address(uint64_t now_us);
    static bool past_grace(const Holder& holder, uint64_t now_us);
    bool left_silent_lately(uint32_t ipv4, uint64_t now_us) const;
    void remember_silent(uint32_t ipv4, uint64_t now_us);
    void forget(uint64_t id, uint32_t ipv4);

    TimeSource& time_;
    mutable std::mutex mutex_;  // guards everything below
    uint64_t next_id_ = 1;
    std::map<uint64_t, Holder> holders_;  // oldest first
    std::unordered_map<uint32_t, uint32_t> per_address_;
    uint32_t waiting_total_ = 0;
    std::unordered_map<uint32_t, uint32_t> waiting_per_address_;
    std::unordered_map<uint32_t, uint64_t> silent_at_us_;  // per address, its latest handshake left without a Hello
};

}  // namespace vesko
