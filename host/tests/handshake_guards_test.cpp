// Which handshake gives way when the host's handshake table is full, on a manual clock.
// Each handshake's connection is one end of a socket pair; the other end sees the host's
// shutdown when the handshake gives way.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include "core/base/clock.h"
#include "core/base/socket.h"
#include "core/protocol/messages.h"
#include "core/protocol/wire.h"
#include "host/handshake_guards.h"

using namespace vesko;

namespace {

constexpr uint64_t kGrace = HandshakeLimiter::kHelloGraceUs;

uint32_t address(uint32_t n) { return 0x7F000000u + n; }  // 127.0.0.n

struct Handshake {
    uint32_t ipv4 = 0;
    Socket host_end;
    Socket peer_end;
    std::optional<HandshakeLimiter::Slot> slot;

    bool admitted() const { return slot.has_value(); }
    bool gave_way() const {
        pollfd p{peer_end.fd(), POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
    }
};

class HandshakeTable {
public:
    ManualTime clock{5'000'000'000};
    std::shared_ptr<HandshakeLimiter> limiter = std::make_shared<HandshakeLimiter>(clock);
    std::vector<std::unique_ptr<Handshake>> handshakes;

    Handshake& open(uint32_t n) {
        auto h = std::make_unique<Handshake>();
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        h->ipv4 = address(n);
        h->host_end = Socket(fds[0]);
        h->peer_end = Socket(fds[1]);
        h->slot = HandshakeLimiter::try_acquire(limiter, h->ipv4, h->host_end.fd());
        handshakes.push_back(std::move(h));
        return *handshakes.back();
    }
    // The host's side of a handshake that ended, however it ended.
    void end(Handshake& h) { h.slot.reset(); }
    // Which of the handshakes opened so far gave way, by address.
    std::vector<uint32_t> gave_way() const {
        std::vector<uint32_t> out;
        for (const auto& h : handshakes) {
            if (h->gave_way()) out.push_back(h->ipv4 & 0xFF);
        }
        return out;
    }
};

TEST(HandshakeAdmission, FullTableOfOneHandshakePerAddress) {
    struct Case {
        const char* name;
        uint64_t age_us;         // of the table's handshakes when the newcomer arrives
        uint32_t with_hello;     // how many of the oldest have delivered their Hello
        uint32_t hello_unread;   // how many of the next have sent a whole Hello the host has not read
        uint32_t silent_before;  // 0, or an address whose earlier handshake ended without a Hello
        uint32_t newcomer;
        bool admitted;
        std::vector<uint32_t> gave_way;
        size_t unread_cut;  // bytes missing from the end of each unread Hello
    };
    const Case cases[] = {
        {"all within the grace", kGrace - 1, 0, 0, 0, 40, false, {}, 0},
        {"past the grace: the oldest gives way", kGrace, 0, 0, 0, 40, true, {1}, 0},
        {"a newcomer from a table address takes another's", kGrace, 0, 0, 0, 7, true, {1}, 0},
        {"a delivered Hello never gives way", kGrace, 3, 0, 0, 40, true, {4}, 0},
        {"a Hello not yet read counts as delivered", kGrace, 1, 2, 0, 40, true, {4}, 0},
        {"half a Hello unread does not", kGrace, 0, 1, 0, 40, true, {1}, 1},
        {"all delivered their Hello", kGrace * 5, 16, 0, 0, 40, false, {}, 0},
        {"within the grace, a silent address gives way to a clean one", 0, 0, 0, 9, 40, true, {9}, 0},
        {"within the grace, a silent newcomer takes nothing", 0, 0, 0, 9, 9, false, {}, 0},
    };
    auto hello = encode_frame(Hello{});
    ASSERT_TRUE(hello);
    const Bytes hello_frame = *hello;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandshakeTable table;
        std::vector<Handshake*> fill;
        if (c.silent_before != 0) table.end(table.open(c.silent_before));
        for (uint32_t n = 1; n <= HandshakeLimiter::kMaxTotal; ++n) fill.push_back(&table.open(n));
        for (uint32_t i = 0; i < c.with_hello; ++i) fill[i]->slot->hello_delivered();
        for (uint32_t i = c.with_hello; i < c.with_hello + c.hello_unread; ++i) {
            ASSERT_TRUE(
                send_all(fill[i]->peer_end.fd(), ByteView(hello_frame).first(hello_frame.size() - c.unread_cut)));
        }
        table.clock.advance_us(c.age_us);
        Handshake& newcomer = table.open(c.newcomer);
        EXPECT_EQ(newcomer.admitted(), c.admitted);
        EXPECT_EQ(table.gave_way(), c.gave_way);
        EXPECT_EQ(table.limiter->in_progress(), HandshakeLimiter::kMaxTotal);
    }
}

// A flood from many addresses, each reopening its silent connection as soon as the host
// closes it (it gave way, or its Hello timed out), on a manual clock in 50 ms steps. Once
// the flood has set in, a viewer from another address that sends its Hello at once gets
// in on every attempt.
TEST(HandshakeAdmission, ReopeningFloodNeverLocksOutAViewer) {
    constexpr uint64_t kStepUs = 50'000;
    constexpr uint64_t kHelloTimeoutUs = 10'000'000;
    constexpr uint64_t kSetInUs = 2 * kGrace;
    constexpr int kAttempts = 20;
    for (const uint32_t addresses : {16u, 32u}) {
        SCOPED_TRACE(addresses);
        ManualTime clock{5'000'000'000};
        const uint64_t start = clock.now_us();
        auto limiter = std::make_shared<HandshakeLimiter>(clock);
        struct Open {
            Handshake handshake;
            uint64_t since_us = 0;
        };
        std::map<uint32_t, std::unique_ptr<Open>> flood;  // by address, the live handshakes
        auto open = [&](uint32_t n) {
            auto o = std::make_unique<Open>();
            int fds[2];
            EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            o->handshake.host_end = Socket(fds[0]);
            o->handshake.peer_end = Socket(fds[1]);
            o->handshake.slot = HandshakeLimiter::try_acquire(limiter, address(n), fds[0]);
            o->since_us = clock.now_us();
            return o;
        };
        int attempts = 0;
        int got_in = 0;
        for (int step = 0; attempts < kAttempts && step < 1000; ++step, clock.advance_us(kStepUs)) {
            std::erase_if(flood, [&](const auto& entry) {
                const Open& o = *entry.second;
                return o.handshake.gave_way() || clock.now_us() - o.since_us >= kHelloTimeoutUs;
            });
            for (uint32_t n = 1; n <= addresses; ++n) {
                if (flood.contains(n)) continue;
                if (auto o = open(n); o->handshake.admitted()) flood.emplace(n, std::move(o));
            }
            if (clock.now_us() - start < kSetInUs || step % 3 != 0) continue;
            ++attempts;
            auto viewer = open(200);
            if (!viewer->handshake.admitted()) continue;
            ++got_in;
            viewer->handshake.slot->hello_delivered();
        }
        EXPECT_EQ(got_in, kAttempts);
    }
}

TEST(HandshakeAdmission, SilentAddressesAreForgottenAfterAMinute) {
    HandshakeTable table;
    table.end(table.open(41));
    table.clock.advance_us(HandshakeLimiter::kSilentMemoryUs);
    for (uint32_t n = 1; n <= HandshakeLimiter::kMaxTotal; ++n) ASSERT_TRUE(table.open(n == 9 ? 41 : n).admitted());
    EXPECT_FALSE(table.open(40).admitted()) << "41 was forgotten, so it keeps its grace";
}

}  // namespace
