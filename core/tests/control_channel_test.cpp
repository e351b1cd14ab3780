#include "core/viewer/control_channel.h"

#include <atomic>
#include <barrier>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "core/base/log.h"
#include "core/protocol/datagrams.h"
#include "core/protocol/messages.h"

namespace vesko {
namespace {

// core_log lines of this process, for the heal line.
std::mutex log_mutex;
std::vector<std::string> log_lines;
void capture_log(std::string_view line) {
    std::lock_guard lock(log_mutex);
    log_lines.emplace_back(line);
}
std::vector<std::string> take_log() {
    std::lock_guard lock(log_mutex);
    return std::exchange(log_lines, {});
}

struct SentKey {
    uint16_t code;
    uint8_t flags;
    bool operator==(const SentKey&) const = default;
};

// A channel whose queue the test reads, whose datagrams land on a loopback
// socket, and whose clock moves only when told.
class ChannelRig {
public:
    explicit ChannelRig(bool swap_keys = false) {
        set_log_sink(capture_log);
        take_log();
        receiver_ = Socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(receiver_.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        getsockname(receiver_.fd(), reinterpret_cast<sockaddr*>(&addr), &len);

        auto [tx, rx] = make_channel<Bytes>();
        queue_ = std::move(rx);
        ControlChannelSetup setup;
        setup.host_addr = addr;
        setup.input_socket = Socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        setup.stats = stats;
        setup.queue = std::move(tx);
        setup.token = kToken;
        setup.swap_keys = swap_keys;
        setup.time = time;
        channel = std::make_shared<ControlChannel>(std::move(setup));
    }

    // Every frame queued so far, in order.
    std::vector<Frame> frames() {
        std::vector<Frame> out;
        while (auto bytes = queue_.try_recv()) {
            ByteReader r(*bytes);
            const uint32_t len = r.get_u32().value_or(0);
            EXPECT_EQ(len + 4, bytes->size());
            Frame frame;
            frame.type = r.get_u8().value_or(0);
            auto rest = r.get_rest();
            frame.payload.assign(rest.begin(), rest.end());
            out.push_back(std::move(frame));
        }
        return out;
    }

    std::vector<SentKey> keys() {
        std::vector<SentKey> out;
        for (const Frame& f : frames()) {
            EXPECT_EQ(f.type, KeyEvent::kType);
            auto key = decode_key_event(f.payload);
            EXPECT_TRUE(key);
            if (key) out.push_back({key->scancode, key->flags});
        }
        return out;
    }

    // The next datagram at the host's address, or none within 2 s.
    std::optional<Bytes> datagram() {
        pollfd pfd{receiver_.fd(), POLLIN, 0};
        if (::poll(&pfd, 1, 2000) <= 0) return std::nullopt;
        Bytes buf(kDatagramBufferBytes);
        const ssize_t n = ::recv(receiver_.fd(), buf.data(), buf.size(), 0);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<size_t>(n));
        return buf;
    }
    bool no_datagram_waiting() {
        pollfd pfd{receiver_.fd(), POLLIN, 0};
        return ::poll(&pfd, 1, 50) == 0;
    }

    static constexpr uint32_t kToken = 0xC0FFEE;
    std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>(10'000'000);
    std::shared_ptr<SessionStats> stats = std::make_shared<SessionStats>();
    std::shared_ptr<ControlChannel> channel;

private:
    Receiver<Bytes> queue_;
    Socket receiver_;
};

constexpr uint64_t kMs = 1000;

TEST(KeySwap, CtrlAndWindowsKeysTradePlacesOthersPass) {
    struct Case {
        uint16_t in, out;
    };
    const Case cases[] = {
        {0x1D, 0xE05B}, {0xE01D, 0xE05C}, {0xE05B, 0x1D}, {0xE05C, 0xE01D},
        {0x2A, 0x2A},   {0xE038, 0xE038}, {0x38, 0x38},   {0xE11D, 0xE11D},
    };
    for (const Case& c : cases) EXPECT_EQ(swap_ctrl_win(c.in), c.out) << std::hex << c.in;
}

TEST(KeySwap, OnlyTowardsAMacHostWithTheSettingOn) {
    EXPECT_TRUE(swap_keys_for(true, kHostKindMac));
    EXPECT_FALSE(swap_keys_for(true, kHostKindWindows));
    EXPECT_FALSE(swap_keys_for(true, 7));
    EXPECT_FALSE(swap_keys_for(false, kHostKindMac));
}

// One key change fed to send_key, at a time after the previous step.
struct KeyStep {
    uint64_t after_us;
    uint16_t code;
    bool down;
};
struct KeyCase {
    const char* name;
    bool swap;
    std::vector<KeyStep> steps;
    std::vector<SentKey> sent;
    std::vector<uint16_t> held;
    std::vector<std::string> log;
};

TEST(SendKey, HeldKeyBookkeepingTable) {
    const KeyCase cases[] = {
        {"fresh down", false, {{0, 0x1E, true}}, {{0x1E, 1}}, {0x1E}, {}},
        {"second down 30 ms later repeats",
         false,
         {{0, 0x1E, true}, {30 * kMs, 0x1E, true}},
         {{0x1E, 1}, {0x1E, 3}},
         {0x1E},
         {}},
        {"down 1.2 s after the last heals",
         false,
         {{0, 0x1E, true}, {1200 * kMs, 0x1E, true}},
         {{0x1E, 1}, {0x1E, 0}, {0x1E, 1}},
         {0x1E},
         {"key heal: sc=0x1e stuck 1200 ms"}},
        {"exactly 1.1 s is still a repeat",
         false,
         {{0, 0x1E, true}, {1100 * kMs, 0x1E, true}},
         {{0x1E, 1}, {0x1E, 3}},
         {0x1E},
         {}},
        {"auto-repeat keeps refreshing",
         false,
         {{0, 0x1E, true}, {1000 * kMs, 0x1E, true}, {1000 * kMs, 0x1E, true}},
         {{0x1E, 1}, {0x1E, 3}, {0x1E, 3}},
         {0x1E},
         {}},
        {"an up ends the hold, no heal later",
         false,
         {{0, 0x1E, true}, {10 * kMs, 0x1E, false}, {5000 * kMs, 0x1E, true}},
         {{0x1E, 1}, {0x1E, 0}, {0x1E, 1}},
         {0x1E},
         {}},
        {"up of a key not held is still sent", false, {{0, 0x30, false}}, {{0x30, 0}}, {}, {}},
        {"heal of an extended key",
         false,
         {{0, 0xE048, true}, {2000 * kMs, 0xE048, true}},
         {{0xE048, 1}, {0xE048, 0}, {0xE048, 1}},
         {0xE048},
         {"key heal: sc=0xe048 stuck 2000 ms"}},
        {"swap: left Ctrl goes out as the left Windows key", true, {{0, 0x1D, true}}, {{0xE05B, 1}}, {0xE05B}, {}},
        {"swap: its up removes the swapped entry",
         true,
         {{0, 0x1D, true}, {5 * kMs, 0x1D, false}},
         {{0xE05B, 1}, {0xE05B, 0}},
         {},
         {}},
        {"swap: right Windows key becomes right Ctrl", true, {{0, 0xE05C, true}}, {{0xE01D, 1}}, {0xE01D}, {}},
        {"no swap: codes unchanged", false, {{0, 0x1D, true}}, {{0x1D, 1}}, {0x1D}, {}},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelRig rig(c.swap);
        for (const KeyStep& step : c.steps) {
            rig.time->advance_us(step.after_us);
            rig.channel->send_key(step.code, step.down);
        }
        EXPECT_EQ(rig.keys(), c.sent);
        EXPECT_EQ(rig.channel->held_keys(), c.held);
        EXPECT_EQ(take_log(), c.log);
    }
}

TEST(SendKeyCombo, DownsInOrderUpsReversedNoSwapHeldKeysUntouched) {
    ChannelRig rig(/*swap_keys=*/true);
    rig.channel->send_key(0x1E, true);  // held before the combination
    (void)rig.keys();
    const uint16_t combo[] = {0x1D, 0x2A, 0x01};
    rig.channel->send_key_combo(combo);
    const std::vector<SentKey> expected = {{0x1D, 1}, {0x2A, 1}, {0x01, 1}, {0x01, 0}, {0x2A, 0}, {0x1D, 0}};
    EXPECT_EQ(rig.keys(), expected);
    EXPECT_EQ(rig.channel->held_keys(), std::vector<uint16_t>{0x1E});
}

TEST(ReleaseAllKeys, NothingHeldSendsOnlyReleaseAll) {
    ChannelRig rig;
    rig.channel->release_all_keys();
    auto frames = rig.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, ReleaseAll::kType);
    EXPECT_TRUE(frames[0].payload.empty());
}

TEST(ReleaseAllKeys, UpsForEveryHeldKeyAsStoredThenReleaseAll) {
    ChannelRig rig(/*swap_keys=*/true);
    rig.channel->send_key(0x1E, true);
    rig.channel->send_key(0x1D, true);  // held as 0xE05B
    (void)rig.frames();
    rig.channel->release_all_keys();
    auto frames = rig.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(decode_key_event(frames[0].payload), (KeyEvent{0x1E, 0}));
    EXPECT_EQ(decode_key_event(frames[1].payload), (KeyEvent{0xE05B, 0}));
    EXPECT_EQ(frames[2].type, ReleaseAll::kType);
    EXPECT_TRUE(rig.channel->held_keys().empty());
    // The next down is a fresh one.
    rig.channel->send_key(0x1E, true);
    EXPECT_EQ(rig.keys(), (std::vector<SentKey>{{0x1E, 1}}));
}

// A key change racing a release-all must never leave the host with a key down
// that the viewer no longer counts as held (no later release would reach it).
// The host is modelled from the queue: a down sets, a repeat is ignored, an up
// clears, ReleaseAll clears everything.
TEST(ReleaseAllKeys, RacingKeyDownsNeverLeaveAKeyDownOnTheHost) {
    constexpr int kRounds = 10000;
    constexpr uint16_t kKey = 0x1E;
    ChannelRig rig;
    std::set<uint16_t> host_down;
    auto replay = [&] {
        for (const Frame& f : rig.frames()) {
            if (f.type == ReleaseAll::kType) {
                host_down.clear();
            } else if (auto key = decode_key_event(f.payload)) {
                if (key->flags == KeyEvent::kDown) host_down.insert(key->scancode);
                if (key->flags == 0) host_down.erase(key->scancode);
            }
        }
    };

    std::barrier sync(3);
    std::atomic<int> skew{0};
    auto spin = [](int n) {
        std::atomic<int> i{0};
        while (i.fetch_add(1, std::memory_order_relaxed) < n) {
        }
    };
    std::thread presser([&] {
        for (int round = 0; round < kRounds; ++round) {
            sync.arrive_and_wait();
            rig.channel->send_key(kKey, true);
            sync.arrive_and_wait();
        }
    });
    std::thread releaser([&] {
        for (int round = 0; round < kRounds; ++round) {
            sync.arrive_and_wait();
            spin(skew.load());
            rig.channel->release_all_keys();
            sync.arrive_and_wait();
        }
    });
    int violations = 0;
    for (int round = 0; round < kRounds; ++round) {
        skew.store(round % 64);  // walks the release across the press
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        replay();
        const auto held = rig.channel->held_keys();
        const std::set<uint16_t> viewer_held(held.begin(), held.end());
        if (!std::includes(viewer_held.begin(), viewer_held.end(), host_down.begin(), host_down.end())) {
            ++violations;
        }
        // Back to nothing held on either side for the next round.
        rig.channel->release_all_keys();
        replay();
    }
    presser.join();
    releaser.join();
    EXPECT_EQ(violations, 0);
}

TEST(KeyframeLimiter, OneRequestPer200MsAcrossCallers) {
    ChannelRig rig;
    struct Step {
        uint64_t after_us;
        bool explicit_request;
        bool sends;
    };
    const Step steps[] = {
        {0, false, true},           // first limited request of the session
        {150 * kMs, false, false},  // 150 ms later
        {50 * kMs, false, true},    // 200 ms after the first
        {1, true, true},            // an explicit request always goes out...
        {199'999, false, false},    // ...and restarts the spacing
        {1, false, true},           // 200 ms after the explicit one
    };
    uint32_t sent = 0;
    for (const Step& step : steps) {
        rig.time->advance_us(step.after_us);
        if (step.explicit_request) {
            rig.channel->request_keyframe();
        } else {
            EXPECT_EQ(rig.channel->request_keyframe_limited(), step.sends) << "at " << rig.time->now_us();
        }
        if (step.sends) ++sent;
        auto frames = rig.frames();
        ASSERT_EQ(frames.size(), step.sends ? 1u : 0u);
        if (step.sends) {
            EXPECT_EQ(frames[0].type, KeyframeRequest::kType);
        }
        EXPECT_EQ(rig.stats->keyframe_requests.load(), sent);
        EXPECT_EQ(rig.stats->report_keyframe_requests.load(), sent);
    }
}

TEST(KeyframeLimiter, AtClockZeroTheFirstRequestStillCounts) {
    ChannelRig rig;
    rig.time->set_us(0);
    EXPECT_TRUE(rig.channel->request_keyframe_limited());
    EXPECT_EQ(rig.channel->last_keyframe_us(), 1u);
    EXPECT_FALSE(rig.channel->request_keyframe_limited());
}

TEST(KeyframeLimiter, ConcurrentCallersAtOneInstantSendOnce) {
    ChannelRig rig;
    constexpr int kThreads = 8;
    std::atomic<int> granted{0};
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int n = 0; n < 100; ++n) {
                if (rig.channel->request_keyframe_limited()) granted.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(granted.load(), 1);
    EXPECT_EQ(rig.frames().size(), 1u);
}

TEST(Senders, FramesOfTheButtonWheelViewportAndVisibilitySenders) {
    ChannelRig rig;
    rig.channel->net_send_mouse_button(MouseButton::kRight, MouseButton::kDown, 100, 200);
    rig.channel->net_send_button_up(MouseButton::kX1, 0);
    rig.channel->send_wheel(-120, 240);
    rig.channel->net_send_viewport(70000, 300);
    rig.channel->net_send_viewport(65535, 65536);
    rig.channel->send_visibility(0);
    auto frames = rig.frames();
    ASSERT_EQ(frames.size(), 6u);
    EXPECT_EQ(decode_mouse_button(frames[0].payload), (MouseButton{1, 1, 100, 200}));
    EXPECT_EQ(decode_mouse_button(frames[1].payload), (MouseButton{3, MouseButton::kNoMove, 0, 0}));
    EXPECT_EQ(decode_mouse_wheel(frames[2].payload), (MouseWheel{-120, 240}));
    EXPECT_EQ(decode_viewport(frames[3].payload), (Viewport{65535, 300}));
    EXPECT_EQ(decode_viewport(frames[4].payload), (Viewport{65535, 65535}));
    EXPECT_EQ(decode_visibility(frames[5].payload), (Visibility{false}));
}

TEST(SendClipboard, LimitIsOnFormatBytePlusText) {
    ChannelRig rig;
    rig.channel->send_clipboard(std::string(kClipboardPayloadLimit - 1, 'a'));
    rig.channel->send_clipboard(std::string(kClipboardPayloadLimit, 'a'));
    rig.channel->send_clipboard("");
    auto frames = rig.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].type, ClipboardText::kType);
    EXPECT_EQ(frames[0].payload.size(), kClipboardPayloadLimit);
    EXPECT_EQ(frames[0].payload[0], 0);
    EXPECT_EQ(frames[1].payload, Bytes{0});
}

TEST(MouseDatagrams, RelativeMotionIsCutIntoSteps) {
    struct Case {
        int32_t dx, dy;
        std::vector<std::pair<int16_t, int16_t>> steps;
    };
    const Case cases[] = {
        {100000, 0, {{32767, 0}, {32767, 0}, {32767, 0}, {1699, 0}}},
        {-100000, 5, {{-32768, 5}, {-32768, 0}, {-32768, 0}, {-1696, 0}}},
        {40000, -40000, {{32767, -32768}, {7233, -7232}}},
        {-3, 7, {{-3, 7}}},
        {0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.dx << "," << c.dy);
        ChannelRig rig;
        rig.channel->send_mouse_relative(c.dx, c.dy);
        uint32_t seq = 0;
        for (auto [x, y] : c.steps) {
            auto datagram = rig.datagram();
            ASSERT_TRUE(datagram);
            auto header = read_datagram_header(*datagram);
            ASSERT_TRUE(header);
            EXPECT_EQ(header->kind, kKindMouseDelta);
            EXPECT_EQ(header->token, ChannelRig::kToken);
            auto delta = decode_mouse_delta(*datagram);
            ASSERT_TRUE(delta);
            EXPECT_EQ(delta->seq, ++seq);
            EXPECT_EQ(delta->dx, x);
            EXPECT_EQ(delta->dy, y);
        }
        EXPECT_TRUE(rig.no_datagram_waiting());
    }
}

TEST(MouseDatagrams, MoveAndDeltaShareOneSequence) {
    ChannelRig rig;
    rig.channel->send_mouse_move(10, 20);
    rig.channel->send_mouse_relative(1, 1);
    rig.channel->send_mouse_move(65535, 0);
    auto first = rig.datagram(), second = rig.datagram(), third = rig.datagram();
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(decode_mouse_move(*first), (MouseMove{1, 10, 20}));
    EXPECT_EQ(decode_mouse_delta(*second)->seq, 2u);
    EXPECT_EQ(decode_mouse_move(*third), (MouseMove{3, 65535, 0}));
    EXPECT_EQ(read_datagram_header(*third)->token, ChannelRig::kToken);
}

TEST(ClosedQueue, SendersReturnAndKeepTheirBookkeeping) {
    ChannelRig rig;
    rig.channel->close_queue();
    rig.channel->send_key(0x1E, true);
    rig.channel->request_keyframe();
    rig.channel->release_all_keys();
    rig.channel->send_key(0x2A, true);
    rig.channel->send_clipboard("text");
    rig.channel->send_control(200, {});
    EXPECT_TRUE(rig.frames().empty());
    EXPECT_EQ(rig.channel->held_keys(), std::vector<uint16_t>{0x2A});
    EXPECT_EQ(rig.stats->keyframe_requests.load(), 1u);
    EXPECT_NE(rig.channel->last_keyframe_us(), 0u);
}

}  // namespace
}  // namespace vesko
