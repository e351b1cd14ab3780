// The control messages of protocol version 2, one struct each, with their
// payload encoders and the receivers' decoders.
//
// Conventions:
// - `encode(m)` gives the payload (the bytes after the type byte); `encode_frame(m)`
//   gives the whole control frame. Messages that can outgrow a field or the frame
//   limit return Result and refuse such a message rather than cut or wrap it.
// - A decoder returns std::nullopt for a message its receiver ignores: fields
//   missing, or a value the receiver drops. Bytes after the last field are
//   ignored. Hello and HelloAck are read by the handshake, which has more
//   outcomes than "ignore", and say so below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.h"
#include "core/base/video_codec.h"
#include "core/protocol/wire.h"

namespace vesko {

inline constexpr uint16_t kProtocolVersion = 2;

namespace msg_type {
inline constexpr uint8_t kHello = 1;
inline constexpr uint8_t kHelloAck = 2;
inline constexpr uint8_t kKeyEvent = 3;
inline constexpr uint8_t kMouseButton = 4;
inline constexpr uint8_t kMouseWheel = 5;
inline constexpr uint8_t kKeyframeRequest = 6;
inline constexpr uint8_t kCursorShape = 7;
inline constexpr uint8_t kCursorCached = 8;
inline constexpr uint8_t kReleaseAll = 9;
inline constexpr uint8_t kClipboardText = 10;
inline constexpr uint8_t kSessionEnd = 11;
inline constexpr uint8_t kStreamTargets = 12;
inline constexpr uint8_t kVisibility = 13;
inline constexpr uint8_t kViewport = 14;
inline constexpr uint8_t kStreamResize = 15;
}  // namespace msg_type

// Codec bytes of Hello and HelloAck. The fields keep the byte as sent, so that a message
// decodes back to its own bytes; the two sides read and write it only through these.
inline constexpr uint8_t kCodecH264 = 0;
inline constexpr uint8_t kCodecHevc = 1;
// Any byte other than kCodecHevc reads as H.264.
VideoCodec codec_from_byte(uint8_t byte);
uint8_t codec_byte(VideoCodec codec);

// Hello flag bits. HelloAck echoes them masked with kHelloAckFlagsMask.
inline constexpr uint8_t kFlagCursorInVideo = 0x01;
inline constexpr uint8_t kFlagAudio = 0x02;
inline constexpr uint8_t kFlagClipboard = 0x04;
inline constexpr uint8_t kFlagTelemetry = 0x08;
inline constexpr uint8_t kHelloAckFlagsMask = 0x0E;

// HelloAck status bytes.
inline constexpr uint8_t kStatusAccepted = 0;
inline constexpr uint8_t kStatusWrongPassword = 1;
inline constexpr uint8_t kStatusVersionMismatch = 2;
inline constexpr uint8_t kStatusStartFailed = 3;  // no display, or the pipeline did not start

// HelloAck host kinds.
inline constexpr uint8_t kHostKindMac = 0;  // also what a missing byte means
inline constexpr uint8_t kHostKindWindows = 1;

inline constexpr std::string_view kShortHelloAck = "short HelloAck";

// Type 14; also the optional tail of Hello.
struct Viewport {
    static constexpr uint8_t kType = msg_type::kViewport;
    uint16_t width = 0;
    uint16_t height = 0;
    bool operator==(const Viewport&) const = default;
};

// Type 1: the viewer's first frame.
struct Hello {
    static constexpr uint8_t kType = msg_type::kHello;
    static constexpr size_t kMaxPassword = 65'535;
    uint16_t version = kProtocolVersion;
    uint16_t width = 0;  // the box the stream must fit; 0 x 0 = the display's own size
    uint16_t height = 0;
    uint16_t fps = 0;
    uint32_t kbps = 0;
    uint8_t codec = kCodecH264;
    uint8_t flags = 0;
    uint32_t display_id = 0;
    std::string password;  // the bytes as typed, compared byte for byte
    // Sent, and read back, only when both sides are nonzero.
    std::optional<Viewport> viewport;
    bool operator==(const Hello&) const = default;
};

// Type 2, acceptance form (status 0).
struct HelloAck {
    static constexpr uint8_t kType = msg_type::kHelloAck;
    uint32_t token = 0;
    uint16_t udp_port = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t fps = 0;
    uint32_t kbps = 0;  // the ceiling granted
    uint8_t codec = kCodecH264;
    uint8_t flags = 0;
    uint32_t display_id = 0;
    std::vector<DisplayInfo> displays;  // at most 255 go on the wire
    std::string host_name;              // str8: cut to 255 bytes on a character boundary
    // kHostKindMac is written by leaving the byte out, which is how such a host says it.
    uint8_t os = kHostKindWindows;
    bool operator==(const HelloAck&) const = default;
};

// Type 2, rejection form: the status byte, then the host kind byte as in the accepted form,
// left out by a Mac host. The viewer's text for a start failure depends on the kind: only a
// Mac host is asked for its screen-recording permission.
struct HelloReject {
    static constexpr uint8_t kType = msg_type::kHelloAck;
    uint8_t status = kStatusStartFailed;
    uint8_t os = kHostKindWindows;
    bool operator==(const HelloReject&) const = default;
};

// Type 3.
struct KeyEvent {
    static constexpr uint8_t kType = msg_type::kKeyEvent;
    static constexpr uint8_t kDown = 0x01;
    static constexpr uint8_t kRepeat = 0x02;  // a further down of a held key; the host ignores it
    uint16_t scancode = 0;                    // set 1 make code; extended keys 0xE0xx, Pause 0xE11D
    uint8_t flags = 0;
    bool down() const { return (flags & kDown) != 0; }
    bool operator==(const KeyEvent&) const = default;
};

// Type 4. x and y are on the 0 ..= 65535 scale of the streamed display.
struct MouseButton {
    static constexpr uint8_t kType = msg_type::kMouseButton;
    static constexpr uint8_t kLeft = 0, kRight = 1, kMiddle = 2, kX1 = 3, kX2 = 4;
    static constexpr uint8_t kDown = 0x01;
    static constexpr uint8_t kNoMove = 0x02;  // x and y are 0 and meaningless
    uint8_t button = kLeft;
    uint8_t flags = 0;
    uint16_t x = 0;
    uint16_t y = 0;
    bool down() const { return (flags & kDown) != 0; }
    bool no_move() const { return (flags & kNoMove) != 0; }
    bool operator==(const MouseButton&) const = default;
};

// Type 5, in wheel units (120 a notch, positive away from the user and to the
// right). The host skips an axis whose value is 0.
struct MouseWheel {
    static constexpr uint8_t kType = msg_type::kMouseWheel;
    int16_t horizontal = 0;
    int16_t vertical = 0;
    bool operator==(const MouseWheel&) const = default;
};

// Type 6. Its rate limit lives with the host session, not here.
struct KeyframeRequest {
    static constexpr uint8_t kType = msg_type::kKeyframeRequest;
    bool operator==(const KeyframeRequest&) const = default;
};

// Type 7. Pixels: width x height x 4 bytes, blue, green, red, straight alpha, rows top-down.
struct CursorShape {
    static constexpr uint8_t kType = msg_type::kCursorShape;
    static constexpr size_t kHeaderBytes = 12;
    uint32_t id = 0;  // opaque to the viewer
    uint16_t hot_x = 0;
    uint16_t hot_y = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    Bytes pixels;
    bool operator==(const CursorShape&) const = default;
};

// Type 8: a shape already sent in this session.
struct CursorCached {
    static constexpr uint8_t kType = msg_type::kCursorCached;
    uint32_t id = 0;
    bool operator==(const CursorCached&) const = default;
};

// Type 9.
struct ReleaseAll {
    static constexpr uint8_t kType = msg_type::kReleaseAll;
    bool operator==(const ReleaseAll&) const = default;
};

// Type 10: format byte 0 (plain text), then UTF-8 without terminator.
struct ClipboardText {
    static constexpr uint8_t kType = msg_type::kClipboardText;
    static constexpr uint8_t kPlainText = 0;
    std::string text;
    bool operator==(const ClipboardText&) const = default;
};

// Type 11.
struct SessionEnd {
    static constexpr uint8_t kType = msg_type::kSessionEnd;
    static constexpr uint8_t kReplaced = 1;            // another viewer took the host over
    static constexpr uint8_t kDisconnectedOnHost = 2;  // ended from the host side
    uint8_t reason = kDisconnectedOnHost;
    bool operator==(const SessionEnd&) const = default;
};

// Type 12: exactly 12 bytes, layout version 1.
struct StreamTargets {
    static constexpr uint8_t kType = msg_type::kStreamTargets;
    static constexpr uint8_t kLayoutVersion = 1;
    static constexpr size_t kBytes = 12;
    static constexpr uint8_t kReasonStart = 0;
    static constexpr uint8_t kReasonAdaptation = 3;
    uint8_t reason = kReasonStart;
    uint16_t fps = 0;
    uint32_t kbps = 0;
    uint32_t revision = 1;  // 1 for the first of a session, one higher for each later one
    bool operator==(const StreamTargets&) const = default;
};

// Type 13.
struct Visibility {
    static constexpr uint8_t kType = msg_type::kVisibility;
    bool visible = true;  // false: the viewer's window is minimised
    bool operator==(const Visibility&) const = default;
};

// Type 15: frames from first_frame_id on have the new size.
struct StreamResize {
    static constexpr uint8_t kType = msg_type::kStreamResize;
    uint16_t width = 0;
    uint16_t height = 0;
    uint32_t first_frame_id = 0;
    bool operator==(const StreamResize&) const = default;
};

// ---- Encoders: the payload of each message.

// Refuses a password longer than its u16 length field.
Result<Bytes> encode(const Hello& m);
Bytes encode(const HelloAck& m);
Bytes encode(const HelloReject& m);
Bytes encode(const KeyEvent& m);
Bytes encode(const MouseButton& m);
Bytes encode(const MouseWheel& m);
Bytes encode(const KeyframeRequest& m);
// Refuses pixels that do not fill width x height x 4, and a shape over the frame limit.
Result<Bytes> encode(const CursorShape& m);
Bytes encode(const CursorCached& m);
Bytes encode(const ReleaseAll& m);
// Refuses a text over the frame limit.
Result<Bytes> encode(const ClipboardText& m);
Bytes encode(const SessionEnd& m);
Bytes encode(const StreamTargets& m);
Bytes encode(const Visibility& m);
Bytes encode(const Viewport& m);
Bytes encode(const StreamResize& m);

// The whole control frame of a message: u32 length, type byte, payload.
template <class M>
Result<Bytes> encode_frame(const M& m) {
    auto payload = encode(m);
    if constexpr (requires { payload.has_value(); }) {
        if (!payload) return fail(std::move(payload.error()));
        return build_frame(M::kType, *payload);
    } else {
        return build_frame(M::kType, payload);
    }
}

// ---- Host side: the handshake.

// Why the host does not take a Hello.
struct HelloRefusal {
    enum class Action {
        Close,          // too short: close without an answer
        RejectVersion,  // answer status 2
    };
    Action action = Action::Close;
    uint16_t version = 0;  // the viewer's version, for the log line; 0 when unread
    bool operator==(const HelloRefusal&) const = default;
};
std::expected<Hello, HelloRefusal> decode_hello(ByteView payload);

// ---- Viewer side: the handshake.

// The host's answer: acceptance or rejection. The error is "short HelloAck" for an
// empty payload or an acceptance with a field missing (the os byte may be missing).
using HelloAnswer = std::variant<HelloAck, HelloReject>;
Result<HelloAnswer> decode_hello_ack(ByteView payload);
// What the viewer says about a rejection status from a host of kind os.
std::string_view hello_reject_text(uint8_t status, uint8_t os);

// ---- Host side: viewer messages after the handshake.

std::optional<KeyEvent> decode_key_event(ByteView payload);
// None also for a button number above 4.
std::optional<MouseButton> decode_mouse_button(ByteView payload);
std::optional<MouseWheel> decode_mouse_wheel(ByteView payload);
std::optional<KeyframeRequest> decode_keyframe_request(ByteView payload);
std::optional<ReleaseAll> decode_release_all(ByteView payload);
// Needs format 0 and valid UTF-8 (possibly empty).
std::optional<ClipboardText> decode_clipboard_text_at_host(ByteView payload);
std::optional<Visibility> decode_visibility(ByteView payload);
std::optional<Viewport> decode_viewport(ByteView payload);

using ViewerMessage =
    std::variant<KeyEvent, MouseButton, MouseWheel, KeyframeRequest, ReleaseAll, ClipboardText, Visibility, Viewport>;
// The host's control loop: none for a message the host ignores, including every
// type the viewer does not send.
std::optional<ViewerMessage> decode_viewer_message(uint8_t type, ByteView payload);

// ---- Viewer side: host messages after the handshake.

// Needs the 12 header bytes and every pixel byte, sizes computed in 64 bits.
std::optional<CursorShape> decode_cursor_shape(ByteView payload);
std::optional<CursorCached> decode_cursor_cached(ByteView payload);
// Needs format 0; invalid UTF-8 becomes U+FFFD.
std::optional<ClipboardText> decode_clipboard_text_at_viewer(ByteView payload);
// Any reason value is passed on.
std::optional<SessionEnd> decode_session_end(ByteView payload);
// Exactly 12 bytes and layout version 1.
std::optional<StreamTargets> decode_stream_targets(ByteView payload);
std::optional<StreamResize> decode_stream_resize(ByteView payload);

using HostMessage = std::variant<CursorShape, CursorCached, ClipboardText, SessionEnd, StreamTargets, StreamResize>;
// The viewer's control reader: none for a message the viewer ignores, including
// every type the host does not send.
std::optional<HostMessage> decode_host_message(uint8_t type, ByteView payload);

}  // namespace vesko
