// The session window's handling of queued host events.
#include <gtest/gtest.h>

#include "viewer/session/session_events.h"

using namespace vesko;

namespace {

constexpr uint32_t kGen = 4;

QueuedSessionEvent event(SessionEvent::Kind kind, uint32_t generation = kGen) {
    return QueuedSessionEvent{generation, SessionEvent{std::move(kind)}};
}

SessionEvent::CursorShape shape(uint32_t id, uint16_t side) {
    SessionEvent::CursorShape s;
    s.id = id;
    s.width = side;
    s.height = side;
    s.pixels.assign(size_t{side} * side * 4, 0x80);
    return s;
}

SessionEvent::Closed closed() { return SessionEvent::Closed{"control connection closed: reset"}; }

}  // namespace

TEST(SessionEvents, TheHostsEndClosesWithItsReasonAndNeverReconnects) {
    SessionEventState state;
    std::vector<QueuedSessionEvent> batch;
    batch.push_back(event(SessionEvent::HostEnded{1}));
    batch.push_back(event(closed()));
    const DrainOutcome out = drain_session_events(state, std::move(batch), kGen, 1'000'000);
    EXPECT_FALSE(out.reconnect);
    EXPECT_EQ(out.close_message, "另一台设备连接了被控端，本会话已被顶替");
    EXPECT_FALSE(state.host_end_reason);
}

TEST(SessionEvents, OneReconnectPerTenSeconds) {
    struct Case {
        const char* name;
        uint64_t second_drop_after_us;
        bool reconnects;
    } cases[] = {
        {"9.9 s", 9'900'000, false},
        {"10 s", 10'000'000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionEventState state;
        const uint64_t first = 50'000'000;
        std::vector<QueuedSessionEvent> batch;
        batch.push_back(event(closed()));
        DrainOutcome out = drain_session_events(state, std::move(batch), kGen, first);
        EXPECT_TRUE(out.reconnect);
        EXPECT_FALSE(out.close_message);
        EXPECT_EQ(state.reconnect_reason, "control connection closed: reset");

        // The new connection drops too.
        batch.clear();
        batch.push_back(event(SessionEvent::Closed{"control connection closed: timeout"}, kGen + 1));
        out = drain_session_events(state, std::move(batch), kGen + 1, first + c.second_drop_after_us);
        EXPECT_EQ(out.reconnect, c.reconnects);
        if (c.reconnects) {
            EXPECT_EQ(state.reconnect_reason, "control connection closed: timeout");
        } else {
            EXPECT_EQ(out.close_message, "连接已断开：control connection closed: timeout");
        }
    }
}

TEST(SessionEvents, StaleDetachedAndAfterCloseEventsHaveNoEffect) {
    SessionEventState state;
    std::vector<QueuedSessionEvent> batch;
    batch.push_back(event(shape(9, 8), kGen - 1));
    batch.push_back(event(SessionEvent::Closed{"old"}, kGen - 1));
    batch.push_back(event(SessionEvent::Clipboard{"kept"}));
    batch.push_back(event(closed()));
    batch.push_back(event(SessionEvent::Clipboard{"after the close"}));
    batch.push_back(event(shape(3, 8)));
    const DrainOutcome out = drain_session_events(state, std::move(batch), kGen, 1);
    EXPECT_TRUE(out.reconnect);
    EXPECT_EQ(out.clipboard_texts, (std::vector<std::string>{"kept"}));
    EXPECT_TRUE(state.cursor_shapes.empty());
    EXPECT_FALSE(out.cursor_changed);

    SessionEventState detached;
    batch.clear();
    batch.push_back(event(closed()));
    const DrainOutcome none = drain_session_events(detached, std::move(batch), std::nullopt, 1);
    EXPECT_FALSE(none.reconnect);
    EXPECT_FALSE(none.close_message);
}

TEST(SessionEvents, CursorShapesAndCachedIds) {
    SessionEventState state;
    std::vector<QueuedSessionEvent> batch;
    batch.push_back(event(SessionEvent::CursorCached{5}));  // never sent: ignored
    DrainOutcome out = drain_session_events(state, std::move(batch), kGen, 1);
    EXPECT_FALSE(out.cursor_changed);
    EXPECT_EQ(state.cursor_id, 0u);

    batch.clear();
    batch.push_back(event(shape(5, 8)));
    batch.push_back(event(shape(6, 8)));
    batch.push_back(event(shape(5, 16)));  // replaces the earlier shape 5
    batch.push_back(event(SessionEvent::StreamTargets{}));
    out = drain_session_events(state, std::move(batch), kGen, 1);
    EXPECT_TRUE(out.cursor_changed);
    EXPECT_EQ(state.cursor_id, 5u);
    EXPECT_EQ(state.cursor_shapes.at(5).width, 16);

    batch.clear();
    batch.push_back(event(SessionEvent::CursorCached{6}));
    batch.push_back(event(SessionEvent::CursorCached{77}));
    out = drain_session_events(state, std::move(batch), kGen, 1);
    EXPECT_TRUE(out.cursor_changed);
    EXPECT_EQ(state.cursor_id, 6u);
}

// A host that floods distinct large shapes leaves the window the newest few; a shape
// that fell out and is named by id alone changes nothing, and one sent whole again shows.
TEST(SessionEvents, AFloodOfShapesKeepsOnlyTheNewest) {
    SessionEventState state;
    for (uint32_t id = 1; id <= 3000; ++id) {
        std::vector<QueuedSessionEvent> batch;
        SessionEvent::CursorShape big;
        big.id = id;
        big.width = 511;
        big.height = 512;
        big.pixels.assign(size_t{511} * 512 * 4, static_cast<uint8_t>(id));
        batch.push_back(event(std::move(big)));
        drain_session_events(state, std::move(batch), kGen, 1);
    }
    EXPECT_EQ(state.cursor_shapes.size(), state.cursor_held.count());
    uint64_t bytes = 0;
    for (const auto& [id, held] : state.cursor_shapes) bytes += held.pixels.size();
    EXPECT_LE(bytes, kCursorShapeBytesHeld);
    EXPECT_TRUE(state.cursor_shapes.contains(3000));
    EXPECT_EQ(state.cursor_id, 3000u);

    std::vector<QueuedSessionEvent> batch;
    batch.push_back(event(SessionEvent::CursorCached{1}));
    EXPECT_FALSE(drain_session_events(state, std::move(batch), kGen, 1).cursor_changed);
    EXPECT_EQ(state.cursor_id, 3000u);
    batch.clear();
    batch.push_back(event(shape(1, 8)));
    EXPECT_TRUE(drain_session_events(state, std::move(batch), kGen, 1).cursor_changed);
    EXPECT_EQ(state.cursor_id, 1u);
}

// A lost connection is told as a sentence first, the core's close text after it, both in
// the reconnect's reason and in the end message of a second drop.
TEST(SessionEvents, ALostConnectionIsToldWhatHappenedFirst) {
    struct Case {
        SessionEvent::Closed closed;
        std::string told;
    };
    const Case cases[] = {
        {{"control connection closed: failed to fill whole buffer", ErrorKind::UnexpectedEof, 0},
         "被控端关闭了连接 (control connection closed: failed to fill whole buffer)"},
        {{"control connection closed: Connection reset by peer (os error 104)", ErrorKind::ConnectionReset, 104},
         "被控端关闭了连接 (control connection closed: Connection reset by peer (os error 104))"},
        {{"control connection closed: bad message length", ErrorKind::InvalidData, 0},
         "control connection closed: bad message length"},
    };
    for (const Case& c : cases) {
        SessionEventState state;
        std::vector<QueuedSessionEvent> batch;
        batch.push_back(event(c.closed));
        DrainOutcome out = drain_session_events(state, std::move(batch), kGen, 50'000'000);
        EXPECT_EQ(state.reconnect_reason, c.told);
        batch.clear();
        batch.push_back(event(c.closed, kGen + 1));
        out = drain_session_events(state, std::move(batch), kGen + 1, 51'000'000);
        EXPECT_EQ(out.close_message, "连接已断开：" + c.told);
    }
}
