#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "core/protocol/messages.h"

using namespace vesko;

namespace {

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes frame_header(size_t payload, uint8_t type) {
    const uint32_t len = static_cast<uint32_t>(payload + 1);
    return {uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16), uint8_t(len >> 24), type};
}

template <class M>
Bytes payload_of(const M& m) {
    auto p = encode(m);
    if constexpr (requires { p.has_value(); }) {
        EXPECT_TRUE(p) << p.error().full();
        return p ? *p : Bytes{};
    } else {
        return p;
    }
}

template <class V>
uint8_t type_of(const V& v) {
    return std::visit([](const auto& m) { return std::decay_t<decltype(m)>::kType; }, v);
}

template <class V>
Bytes payload_of_variant(const V& v) {
    return std::visit([](const auto& m) { return payload_of(m); }, v);
}

template <class V>
Bytes frame_of_variant(const V& v) {
    return std::visit(
        [](const auto& m) {
            auto f = encode_frame(m);
            EXPECT_TRUE(f);
            return f ? *f : Bytes{};
        },
        v);
}

Bytes prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<ptrdiff_t>(n)); }

// A fixture: the message, its payload written from the layout, and whether every
// shorter prefix lacks a required field (so the receiver must ignore it).
template <class V>
struct WireCase {
    V message;
    Bytes expect;
    bool prefixes_ignored;
};

}  // namespace

TEST(Messages, ViewerMessagesByteExactAndRoundTrip) {
    const WireCase<ViewerMessage> cases[] = {
        {KeyEvent{0xE01D, KeyEvent::kDown}, {0x1D, 0xE0, 0x01}, true},
        {KeyEvent{0xE11D, 0}, {0x1D, 0xE1, 0x00}, true},
        {MouseButton{MouseButton::kMiddle, MouseButton::kDown, 0x1234, 0xFFFF}, {2, 1, 0x34, 0x12, 0xFF, 0xFF}, true},
        {MouseButton{MouseButton::kX2, MouseButton::kNoMove, 0, 0}, {4, 2, 0, 0, 0, 0}, true},
        {MouseWheel{-120, 240}, {0x88, 0xFF, 0xF0, 0x00}, true},
        {MouseWheel{0, -32768}, {0x00, 0x00, 0x00, 0x80}, true},
        {KeyframeRequest{}, {}, true},
        {ReleaseAll{}, {}, true},
        {ClipboardText{"h\xC3\xA9llo"}, {0, 'h', 0xC3, 0xA9, 'l', 'l', 'o'}, false},
        {ClipboardText{""}, {0}, true},
        {Visibility{true}, {1}, true},
        {Visibility{false}, {0}, true},
        {Viewport{1920, 1080}, {0x80, 0x07, 0x38, 0x04}, true},
    };
    for (const auto& c : cases) {
        const uint8_t type = type_of(c.message);
        SCOPED_TRACE(testing::Message() << "type " << int(type));
        EXPECT_EQ(payload_of_variant(c.message), c.expect);
        EXPECT_EQ(frame_of_variant(c.message), cat({frame_header(c.expect.size(), type), c.expect}));
        EXPECT_EQ(decode_viewer_message(type, c.expect), c.message);
        if (type != msg_type::kClipboardText) {
            EXPECT_EQ(decode_host_message(type, c.expect), std::nullopt);  // never sent by the host
        }
        if (c.prefixes_ignored) {
            for (size_t n = 0; n < c.expect.size(); ++n) {
                EXPECT_EQ(decode_viewer_message(type, prefix(c.expect, n)), std::nullopt) << n << " bytes";
            }
        }
    }
}

TEST(Messages, HostMessagesByteExactAndRoundTrip) {
    const Bytes pixels = {0x10, 0x20, 0x30, 0xFF, 0x11, 0x21, 0x31, 0x80};  // two pixels, B G R A
    const WireCase<HostMessage> cases[] = {
        {CursorShape{0xA1B2C3D4, 3, 4, 2, 1, pixels}, cat({{0xD4, 0xC3, 0xB2, 0xA1, 3, 0, 4, 0, 2, 0, 1, 0}, pixels}),
         true},
        {CursorShape{7, 0, 0, 0, 0, {}}, {7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
        {CursorCached{0x01020304}, {0x04, 0x03, 0x02, 0x01}, true},
        {ClipboardText{"x"}, {0, 'x'}, false},
        {SessionEnd{SessionEnd::kReplaced}, {1}, true},
        {SessionEnd{SessionEnd::kDisconnectedOnHost}, {2}, true},
        {StreamTargets{StreamTargets::kReasonStart, 60, 100'000, 1},
         {1, 0, 0x3C, 0x00, 0xA0, 0x86, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00},
         true},
        {StreamTargets{StreamTargets::kReasonAdaptation, 30, 8000, 0x01020304},
         {1, 3, 0x1E, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01},
         true},
        {StreamResize{1280, 720, 0x100}, {0x00, 0x05, 0xD0, 0x02, 0x00, 0x01, 0x00, 0x00}, true},
    };
    for (const auto& c : cases) {
        const uint8_t type = type_of(c.message);
        SCOPED_TRACE(testing::Message() << "type " << int(type));
        EXPECT_EQ(payload_of_variant(c.message), c.expect);
        EXPECT_EQ(frame_of_variant(c.message), cat({frame_header(c.expect.size(), type), c.expect}));
        EXPECT_EQ(decode_host_message(type, c.expect), c.message);
        if (type != msg_type::kClipboardText) {
            EXPECT_EQ(decode_viewer_message(type, c.expect), std::nullopt);  // never sent by the viewer
        }
        if (c.prefixes_ignored) {
            for (size_t n = 0; n < c.expect.size(); ++n) {
                EXPECT_EQ(decode_host_message(type, prefix(c.expect, n)), std::nullopt) << n << " bytes";
            }
        }
    }
}

TEST(Messages, ReceiverChecksAtHost) {
    struct Case {
        const char* what;
        uint8_t type;
        Bytes payload;
        std::optional<ViewerMessage> expect;
    };
    const Case cases[] = {
        {"key event, trailing byte", 3, {0x1E, 0x00, 0x01, 0xAA}, KeyEvent{0x1E, 1}},
        {"button above 4", 4, {5, 1, 0, 0, 0, 0}, std::nullopt},
        {"button 7", 4, {7, 1, 0, 0, 0, 0}, std::nullopt},
        {"button, trailing byte", 4, {0, 3, 1, 0, 2, 0, 9}, MouseButton{0, 3, 1, 2}},
        {"wheel of zeros", 5, {0, 0, 0, 0}, MouseWheel{0, 0}},
        {"keyframe request, trailing", 6, {1, 2, 3}, KeyframeRequest{}},
        {"release all, trailing", 9, {1}, ReleaseAll{}},
        {"clipboard empty payload", 10, {}, std::nullopt},
        {"clipboard format 1", 10, {1, 'a'}, std::nullopt},
        {"clipboard invalid UTF-8", 10, {0, 'a', 0xFF, 'b'}, std::nullopt},
        {"clipboard cut character", 10, {0, 0xC3}, std::nullopt},
        {"visibility 7", 13, {7}, Visibility{true}},
        {"viewport 0x0", 14, {0, 0, 0, 0}, Viewport{0, 0}},
        {"viewport, trailing", 14, {1, 0, 2, 0, 3}, Viewport{1, 2}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_viewer_message(c.type, c.payload), c.expect) << c.what;
    }
    // The repeat bit changes nothing the host acts on.
    auto repeat = decode_key_event(Bytes{0x1E, 0x00, 0x03});
    ASSERT_TRUE(repeat);
    EXPECT_TRUE(repeat->down());
    // Everything the viewer does not send is ignored, whatever its bytes.
    const Bytes plausible = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int type : {0, 1, 2, 7, 8, 11, 12, 15, 16, 255}) {
        EXPECT_EQ(decode_viewer_message(static_cast<uint8_t>(type), plausible), std::nullopt) << type;
    }
}

TEST(Messages, ReceiverChecksAtViewer) {
    struct Case {
        const char* what;
        uint8_t type;
        Bytes payload;
        std::optional<HostMessage> expect;
    };
    const Bytes shape16 = {1, 0, 0, 0, 0, 0, 0, 0, 16, 0, 16, 0};
    const Case cases[] = {
        {"cursor 16x16 with 1000 pixel bytes", 7, cat({shape16, Bytes(1000, 0xAB)}), std::nullopt},
        {"cursor 16x16 with 1024 + 3 bytes", 7, cat({shape16, Bytes(1024, 0xAB), {1, 2, 3}}),
         CursorShape{1, 0, 0, 16, 16, Bytes(1024, 0xAB)}},
        // 32768 x 32768 x 4 is 2^32: a 32-bit size would wrap to 0 and take this header alone.
        {"cursor size wrapping 32 bits", 7, {1, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x80, 0x00, 0x80}, std::nullopt},
        {"cursor 65535x65535", 7, cat({{1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, Bytes(64, 0)}), std::nullopt},
        {"clipboard empty payload", 10, {}, std::nullopt},
        {"clipboard format 1", 10, {1, 'a'}, std::nullopt},
        {"clipboard invalid UTF-8",
         10,
         {0, 'a', 0xFF, 'b'},
         ClipboardText{"a\xEF\xBF\xBD"
                       "b"}},
        {"clipboard empty text", 10, {0}, ClipboardText{""}},
        {"session end reason 0", 11, {0}, SessionEnd{0}},
        {"session end reason 9, trailing", 11, {9, 9}, SessionEnd{9}},
        {"stream targets 13 bytes", 12, {1, 0, 60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}, std::nullopt},
        {"stream targets layout 2", 12, {2, 0, 60, 0, 1, 0, 0, 0, 1, 0, 0, 0}, std::nullopt},
        {"stream resize, trailing", 15, {1, 0, 2, 0, 3, 0, 0, 0, 4}, StreamResize{1, 2, 3}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_host_message(c.type, c.payload), c.expect) << c.what;
    }
    const Bytes plausible = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int type : {0, 1, 2, 3, 4, 5, 6, 9, 13, 14, 16, 255}) {
        EXPECT_EQ(decode_host_message(static_cast<uint8_t>(type), plausible), std::nullopt) << type;
    }
}

// Both sides read the codec byte alike: only kCodecHevc asks for or names HEVC.
TEST(Messages, CodecByteBothWays) {
    const std::pair<uint8_t, VideoCodec> reads[] = {
        {0, VideoCodec::H264}, {1, VideoCodec::Hevc}, {2, VideoCodec::H264}, {255, VideoCodec::H264}};
    for (const auto& [byte, codec] : reads) EXPECT_EQ(codec_from_byte(byte), codec) << int(byte);
    EXPECT_EQ(codec_byte(VideoCodec::H264), kCodecH264);
    EXPECT_EQ(codec_byte(VideoCodec::Hevc), kCodecHevc);
}

TEST(Messages, HelloLayout) {
    const Bytes fixed = {0x02, 0x00,               // version 2
                         0x80, 0x07, 0x38, 0x04,   // 1920 x 1080
                         0x3C, 0x00,               // 60 fps
                         0x20, 0x4E, 0x00, 0x00,   // 20000 kbps
                         0x01,                     // HEVC
                         0x0E,                     // audio, clipboard, telemetry
                         0x02, 0x00, 0x00, 0x00};  // display 2
    Hello base;
    base.width = 1920;
    base.height = 1080;
    base.fps = 60;
    base.kbps = 20'000;
    base.codec = kCodecHevc;
    base.flags = kFlagAudio | kFlagClipboard | kFlagTelemetry;
    base.display_id = 2;

    struct Case {
        const char* what;
        std::string password;
        std::optional<Viewport> viewport;
        Bytes expect;
        std::optional<Viewport> read_back;
    };
    const Case cases[] = {
        {"empty password", "", std::nullopt, cat({fixed, {0, 0}}), std::nullopt},
        {"viewport 1280x0 left out", "pass", Viewport{1280, 0}, cat({fixed, {4, 0}, text_bytes("pass")}), std::nullopt},
        {"viewport", "pass", Viewport{1280, 720}, cat({fixed, {4, 0}, text_bytes("pass"), {0x00, 0x05, 0xD0, 0x02}}),
         Viewport{1280, 720}},
        {"password bytes as typed", "p\xC3\xA4", std::nullopt, cat({fixed, {3, 0}, {'p', 0xC3, 0xA4}}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Hello m = base;
        m.password = c.password;
        m.viewport = c.viewport;
        EXPECT_EQ(payload_of(m), c.expect);
        auto back = decode_hello(c.expect);
        ASSERT_TRUE(back);
        m.viewport = c.read_back;
        EXPECT_EQ(*back, m);
    }
    EXPECT_EQ(payload_of(base).size(), 20u);
}

TEST(Messages, HelloChecksAtHost) {
    using Action = HelloRefusal::Action;
    const Bytes good = cat({{2, 0, 0, 0, 0, 0, 30, 0, 0x10, 0x27, 0, 0, 0, 0x08, 1, 0, 0, 0, 2, 0}, text_bytes("pw")});
    struct Case {
        const char* what;
        Bytes payload;
        std::optional<HelloRefusal> refusal;  // none: taken
        std::optional<Viewport> viewport;
    };
    const Case cases[] = {
        {"empty", {}, HelloRefusal{Action::Close, 0}, {}},
        {"one byte", {2}, HelloRefusal{Action::Close, 0}, {}},
        {"version 3 alone", {3, 0}, HelloRefusal{Action::RejectVersion, 3}, {}},
        {"version 1 with fields",
         cat({{1, 0}, Bytes(good.begin() + 2, good.end())}),
         HelloRefusal{Action::RejectVersion, 1},
         {}},
        {"version 2 alone", {2, 0}, HelloRefusal{Action::Close, 2}, {}},
        {"password cut", prefix(good, good.size() - 1), HelloRefusal{Action::Close, 2}, {}},
        {"password length missing", prefix(good, 19), HelloRefusal{Action::Close, 2}, {}},
        {"whole", good, std::nullopt, std::nullopt},
        {"one viewport byte", cat({good, {0x10}}), std::nullopt, std::nullopt},
        {"viewport width only", cat({good, {0x10, 0}}), std::nullopt, std::nullopt},
        {"viewport 1280x0", cat({good, {0, 5, 0, 0}}), std::nullopt, std::nullopt},
        {"viewport 0x720", cat({good, {0, 0, 0xD0, 2}}), std::nullopt, std::nullopt},
        {"viewport and trailing bytes", cat({good, {0, 5, 0xD0, 2, 9, 9}}), std::nullopt, Viewport{1280, 720}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = decode_hello(c.payload);
        if (c.refusal) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.refusal);
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(r->password, "pw");
            EXPECT_EQ(r->fps, 30);
            EXPECT_EQ(r->kbps, 10'000u);
            EXPECT_EQ(r->flags, kFlagTelemetry);
            EXPECT_EQ(r->display_id, 1u);
            EXPECT_EQ(r->viewport, c.viewport);
        }
    }
    // The answer to a version the host does not speak.
    EXPECT_EQ(encode_frame(HelloReject{kStatusVersionMismatch}), (Bytes{0x03, 0x00, 0x00, 0x00, 0x02, 0x02, 0x01}));
    EXPECT_EQ(encode_frame(HelloReject{kStatusStartFailed, kHostKindMac}), (Bytes{0x02, 0x00, 0x00, 0x00, 0x02, 0x03}))
        << "a Mac host leaves its kind byte out";
}

TEST(Messages, HelloAckLayoutAndChecksAtViewer) {
    HelloAck ack;
    ack.token = 0x11223344;
    ack.udp_port = 47801;
    ack.width = 2560;
    ack.height = 1440;
    ack.fps = 120;
    ack.kbps = 150'000;
    ack.codec = kCodecHevc;
    ack.flags = kFlagAudio | kFlagTelemetry;
    ack.display_id = 5;
    ack.displays = {{"A", 5, 2560, 1440, true}, {"BC", 6, 1920, 1080, false}};
    ack.host_name = "desk";
    ack.os = kHostKindWindows;
    const Bytes head = {0,                                                               // accepted
                        0x44, 0x33, 0x22, 0x11,                                          // token
                        0xB9, 0xBA,                                                      // udp port 47801
                        0x00, 0x0A, 0xA0, 0x05,                                          // 2560 x 1440
                        0x78, 0x00,                                                      // 120 fps
                        0xF0, 0x49, 0x02, 0x00,                                          // 150000 kbps
                        0x01};                                                           // HEVC: 18 bytes up to here
    const Bytes tail = {0x0A,                                                            // flags
                        0x05, 0x00, 0x00, 0x00,                                          // display 5
                        2,                                                               // two displays
                        5,    0,    0,    0,    0x00, 0x0A, 0xA0, 0x05, 1, 1, 'A',       //
                        6,    0,    0,    0,    0x80, 0x07, 0x38, 0x04, 0, 2, 'B', 'C',  //
                        4,    'd',  'e',  's',  'k'};                                    // host name
    const Bytes mac = cat({head, tail});
    const Bytes windows = cat({mac, {kHostKindWindows}});
    EXPECT_EQ(payload_of(ack), windows);
    HelloAck as_mac = ack;
    as_mac.os = kHostKindMac;
    EXPECT_EQ(payload_of(as_mac), mac);  // a Mac host leaves the byte out

    struct Case {
        const char* what;
        Bytes payload;
        std::optional<HelloAnswer> expect;  // none: "short HelloAck"
    };
    const Case cases[] = {
        {"empty", {}, std::nullopt},
        {"wrong password", {1}, HelloReject{kStatusWrongPassword, kHostKindMac}},
        {"version mismatch", {2}, HelloReject{kStatusVersionMismatch, kHostKindMac}},
        {"start failed from a Windows host", {3, 1}, HelloReject{kStatusStartFailed, kHostKindWindows}},
        {"start failed with trailing bytes", {3, 1, 2}, HelloReject{kStatusStartFailed, kHostKindWindows}},
        {"17 bytes", prefix(head, 17), std::nullopt},
        {"through the codec byte", head, std::nullopt},
        {"display id cut", prefix(mac, 21), std::nullopt},
        {"display list cut in a name", prefix(mac, mac.size() - 7), std::nullopt},
        {"host name cut", prefix(mac, mac.size() - 1), std::nullopt},
        {"ends after host name", mac, as_mac},
        {"with os byte", windows, ack},
        {"bytes after os", cat({windows, {7, 7}}), ack},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = decode_hello_ack(c.payload);
        if (!c.expect) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), kShortHelloAck);
        } else {
            ASSERT_TRUE(r) << r.error().full();
            EXPECT_EQ(*r, *c.expect);
        }
    }
    for (size_t n = 1; n < mac.size(); ++n) {
        EXPECT_FALSE(decode_hello_ack(prefix(mac, n))) << n << " bytes";
    }
}

// Only a Mac host is asked for its screen-recording permission; any other kind of host
// simply could not capture its screen.
TEST(Messages, RejectionTextsByStatusAndHostKind) {
    constexpr std::string_view kMacCapture =
        "被控端无法开始采集/编码，请检查 Mac 的屏幕录制权限 (host failed to start capture)";
    constexpr std::string_view kCapture = "被控端无法采集屏幕或开始编码 (host failed to start capture)";
    struct Case {
        uint8_t status;
        uint8_t os;
        std::string_view text;
    };
    const Case cases[] = {
        {1, kHostKindMac, "密码错误 (wrong password)"},
        {1, kHostKindWindows, "密码错误 (wrong password)"},
        {2, kHostKindWindows, "版本不匹配：请把被控端和控制端更新到同一版本 (protocol mismatch)"},
        {3, kHostKindMac, kMacCapture},
        {200, kHostKindMac, kMacCapture},
        {3, kHostKindWindows, kCapture},
        {200, kHostKindWindows, kCapture},
        {3, 7, kCapture},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hello_reject_text(c.status, c.os), c.text) << int(c.status) << " " << int(c.os);
}

// A message whose field or frame cannot hold it is refused at encoding rather
// than cut, wrapped or sent for the reader to reject.
TEST(Messages, EncodersRefuseWhatTheirFieldsCannotHold) {
    Hello hello;
    hello.password.assign(Hello::kMaxPassword, 'p');
    auto largest = encode(hello);
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->size(), 20 + Hello::kMaxPassword);
    EXPECT_EQ((*largest)[18], 0xFF);
    EXPECT_EQ((*largest)[19], 0xFF);
    ASSERT_TRUE(decode_hello(*largest));
    EXPECT_EQ(decode_hello(*largest)->password.size(), Hello::kMaxPassword);
    hello.password.push_back('p');  // would wrap the u16 length to 0
    EXPECT_FALSE(encode(hello));
    EXPECT_FALSE(encode_frame(hello));

    // 65535 x 4 is the largest pixel area a frame holds; 512 x 512 is over it.
    CursorShape wide{1, 0, 0, 65535, 4, Bytes(size_t{65535} * 4 * 4, 0x7F)};
    auto wide_payload = encode(wide);
    ASSERT_TRUE(wide_payload);
    EXPECT_LE(wide_payload->size(), kMaxPayload);
    EXPECT_EQ(decode_cursor_shape(*wide_payload), wide);
    EXPECT_TRUE(encode_frame(wide));
    CursorShape big{1, 0, 0, 512, 512, Bytes(size_t{512} * 512 * 4, 0x7F)};
    auto refused = encode(big);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidData);
    EXPECT_FALSE(encode_frame(big));
    CursorShape mismatched{1, 0, 0, 16, 16, Bytes(1000, 0)};
    EXPECT_FALSE(encode(mismatched));

    ClipboardText text{std::string(kMaxPayload - 1, 'c')};
    auto text_frame = encode_frame(text);
    ASSERT_TRUE(text_frame);
    EXPECT_EQ(text_frame->size(), kFrameHeaderBytes + kMaxPayload);
    EXPECT_EQ(Bytes(text_frame->begin(), text_frame->begin() + 4), (Bytes{0x00, 0x00, 0x10, 0x00}));  // L = 2^20
    text.text.push_back('c');
    EXPECT_FALSE(encode(text));
    EXPECT_FALSE(encode_frame(text));
}
