#include <thread>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include "core/base/socket.h"
#include "core/protocol/wire.h"

using namespace vesko;

namespace {

std::string repeat(std::string_view piece, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += piece;
    return s;
}

struct SocketPair {
    Socket a, b;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        a = Socket(fds[0]);
        b = Socket(fds[1]);
    }
};

Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

}  // namespace

TEST(Wire, IntegersAreLittleEndian) {
    ByteWriter w;
    w.put_u8(0xAB);
    w.put_u16(0x0102);
    w.put_u32(0x03040506);
    w.put_u64(0x0708090A0B0C0D0EULL);
    const Bytes expect = {0xAB, 0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x09, 0x08, 0x07};
    EXPECT_EQ(w.bytes(), expect);
    ByteReader r(w.bytes());
    EXPECT_EQ(r.get_u8(), 0xAB);
    EXPECT_EQ(r.get_u16(), 0x0102);
    EXPECT_EQ(r.get_u32(), 0x03040506u);
    EXPECT_EQ(r.get_u64(), 0x0708090A0B0C0D0EULL);
    EXPECT_EQ(r.get_u8(), std::nullopt);
}

TEST(Wire, ShortReadLeavesPositionUnchanged) {
    const Bytes one = {0x7F};
    ByteReader r(one);
    EXPECT_EQ(r.get_u16(), std::nullopt);
    EXPECT_EQ(r.get_u32(), std::nullopt);
    EXPECT_EQ(r.get_bytes(2), std::nullopt);
    EXPECT_EQ(r.get_u8(), 0x7F);
    EXPECT_TRUE(r.get_rest().empty());
}

TEST(Wire, Str8CutsAtCharacterBoundary) {
    struct Case {
        std::string text;
        size_t written;
    };
    const std::string cjk = "\xE4\xBD\xA0";  // three bytes
    const Case cases[] = {
        {std::string(300, 'x'), 255}, {"a" + repeat(cjk, 85), 253}, {repeat(cjk, 85), 255}, {"", 0}, {"hello", 5},
    };
    for (const auto& c : cases) {
        ByteWriter w;
        w.put_str8(c.text);
        ASSERT_EQ(w.size(), 1 + c.written);
        EXPECT_EQ(w.bytes()[0], c.written);
        ByteReader r(w.bytes());
        EXPECT_EQ(r.get_str8(), c.text.substr(0, c.written));
    }
}

TEST(Wire, Str8ReadsInvalidUtf8Lossily) {
    const Bytes bytes = {3, 'a', 0xFF, 'b'};
    ByteReader r(bytes);
    EXPECT_EQ(r.get_str8(),
              "a\xEF\xBF\xBD"
              "b");
    const Bytes cut = {5, 'a', 'b'};
    ByteReader r2(cut);
    EXPECT_EQ(r2.get_str8(), std::nullopt);
    EXPECT_EQ(r2.position(), 0u);
}

TEST(Wire, DisplayListLayoutAndLimits) {
    const std::vector<DisplayInfo> two = {{"Dell U2720Q", 1, 3840, 2160, true}, {"B", 2, 1920, 1080, false}};
    ByteWriter w;
    w.write_display_list(two);
    const Bytes expect = {2,   1,   0,   0,   0,   0x00, 0x0F, 0x70, 0x08, 1,    11,   'D',  'e',  'l', 'l', ' ', 'U',
                          '2', '7', '2', '0', 'Q', 2,    0,    0,    0,    0x80, 0x07, 0x38, 0x04, 0,   1,   'B'};
    EXPECT_EQ(w.bytes(), expect);
    ByteReader r(w.bytes());
    EXPECT_EQ(r.read_display_list(), two);

    std::vector<DisplayInfo> many(300, DisplayInfo{"d", 7, 1, 1, false});
    ByteWriter w300;
    w300.write_display_list(many);
    EXPECT_EQ(w300.bytes()[0], 255);
    EXPECT_EQ(w300.size(), 1u + 255u * (4 + 2 + 2 + 1 + 2));

    Bytes cut = expect;
    cut.pop_back();  // second name cut short
    ByteReader rc(cut);
    EXPECT_EQ(rc.read_display_list(), std::nullopt);

    const Bytes zero = {0, 0xEE};
    ByteReader rz(zero);
    EXPECT_EQ(rz.read_display_list(), std::vector<DisplayInfo>{});
    EXPECT_EQ(rz.get_u8(), 0xEE);

    const Bytes primary_any = {1, 9, 0, 0, 0, 1, 0, 1, 0, 0x80, 0};
    ByteReader rp(primary_any);
    auto list = rp.read_display_list();
    ASSERT_TRUE(list);
    EXPECT_TRUE((*list)[0].primary);
}

TEST(Wire, UdpHeader) {
    ByteWriter w;
    w.write_udp_header(16, 1, 0);
    EXPECT_EQ(w.bytes(), (Bytes{0x53, 0x4C, 0x10, 0x01, 0, 0, 0, 0}));
    ByteWriter w2;
    w2.write_udp_header(20, 0, 0xA1B2C3D4);
    EXPECT_EQ(w2.bytes()[4], 0xD4);
    ByteReader r(w2.bytes());
    auto h = read_udp_header(r);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->kind, 20);
    EXPECT_EQ(h->token, 0xA1B2C3D4u);
    const Bytes bad = {0x4C, 0x53, 0x10, 0, 0, 0, 0, 0};
    ByteReader rb(bad);
    EXPECT_EQ(read_udp_header(rb), std::nullopt);
}

TEST(Wire, FrameRoundTripAndLengthLimits) {
    SocketPair p;
    const Bytes payload = {1, 2, 3};
    ASSERT_TRUE(write_msg(p.a.fd(), 10, payload));
    ASSERT_TRUE(write_msg(p.a.fd(), 6, {}));
    auto f1 = read_msg(p.b.fd());
    ASSERT_TRUE(f1);
    EXPECT_EQ(f1->type, 10);
    EXPECT_EQ(f1->payload, payload);
    auto f2 = read_msg(p.b.fd());
    ASSERT_TRUE(f2);
    EXPECT_EQ(f2->type, 6);
    EXPECT_TRUE(f2->payload.empty());

    for (uint32_t bad : {0u, kMaxFrameLength + 1}) {
        SocketPair q;
        ASSERT_TRUE(send_all(q.a.fd(), le32(bad)));
        auto r = read_msg(q.b.fd());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), kBadMessageLength);
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
    }
}

TEST(Wire, LargestFrameIsAccepted) {
    SocketPair p;
    Bytes payload(kMaxPayload, 0x5A);
    std::thread writer([&] { EXPECT_TRUE(write_msg(p.a.fd(), 7, payload)); });
    auto f = read_msg(p.b.fd());
    // A failed read leaves the writer blocked on a full socket; end its send.
    if (!f) p.b.shutdown_both();
    writer.join();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload.size(), kMaxPayload);
}

TEST(Wire, WriterRefusesOversizePayload) {
    SocketPair p;
    Bytes payload(kMaxPayload + 1, 0);
    auto s = write_msg(p.a.fd(), 7, payload);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), kBadMessageLength);
    EXPECT_FALSE(build_frame(7, payload));
}

TEST(Wire, PeerClosingMidFrameFailsToFill) {
    struct Case {
        Bytes sent;
    };
    const Case cases[] = {{{5, 0}}, {{5, 0, 0, 0, 9, 1}}, {{}}};
    for (const auto& c : cases) {
        SocketPair p;
        if (!c.sent.empty()) {
            ASSERT_TRUE(send_all(p.a.fd(), c.sent));
        }
        p.a.reset();
        auto r = read_msg(p.b.fd());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), kFailedToFill);
        EXPECT_EQ(r.error().kind(), ErrorKind::UnexpectedEof);
    }
    SocketPair s;
    s.b.shutdown_both();
    auto r = read_msg(s.b.fd());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kFailedToFill);
}

// The deadline read takes the same frames and refuses the same lengths as the blocking
// one, and gives up on a frame that has not arrived whole by its deadline.
TEST(Wire, DeadlineReadTakesWholeFramesAndTimesOutOnParts) {
    struct Case {
        const char* name;
        Bytes sent;
        bool close_after = false;
        const char* error = nullptr;  // none: the frame {type 9, payload 1 2} comes back
    };
    const Case cases[] = {
        {"whole frame", {3, 0, 0, 0, 9, 1, 2}},
        {"nothing", {}, false, "timeout"},
        {"length only", {3, 0, 0, 0}, false, "timeout"},
        {"part of the payload", {3, 0, 0, 0, 9, 1}, false, "timeout"},
        {"closed mid-frame", {3, 0, 0, 0, 9}, true, "fill"},
        {"length 0", {0, 0, 0, 0}, false, "length"},
        {"length above the limit", le32(kMaxFrameLength + 1), false, "length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair p;
        if (!c.sent.empty()) {
            ASSERT_TRUE(send_all(p.a.fd(), c.sent));
        }
        if (c.close_after) p.a.reset();
        auto r = read_msg_by(p.b.fd(), std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
        if (!c.error) {
            ASSERT_TRUE(r) << r.error().full();
            EXPECT_EQ(r->type, 9);
            EXPECT_EQ(r->payload, (Bytes{1, 2}));
            continue;
        }
        ASSERT_FALSE(r);
        const std::string_view expected = c.error;
        if (expected == "timeout") {
            EXPECT_EQ(r.error().os_code(), ETIMEDOUT);
        } else if (expected == "fill") {
            EXPECT_EQ(r.error().message(), kFailedToFill);
        } else {
            EXPECT_EQ(r.error().message(), kBadMessageLength);
        }
    }
}

TEST(Wire, WriteToResetPeerReturnsErrorWithoutSignal) {
    SocketPair p;
    p.b.reset();
    auto s = write_msg(p.a.fd(), 3, Bytes{1, 2, 3});
    ASSERT_FALSE(s);  // EPIPE, and the process is still alive
    EXPECT_EQ(s.error().os_code(), EPIPE);
}
