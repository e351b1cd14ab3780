#include "core/protocol/messages.h"

#include <fmt/format.h>

#include "core/base/utf8.h"

namespace vesko {

namespace {

std::string_view as_text(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

template <class T>
bool all(const std::optional<T>& v) {
    return v.has_value();
}
template <class T, class... Rest>
bool all(const std::optional<T>& v, const Rest&... rest) {
    return v.has_value() && all(rest...);
}

// The layout of a Viewport message, which is also the optional tail of Hello.
void put_viewport(ByteWriter& w, const Viewport& v) {
    w.put_u16(v.width);
    w.put_u16(v.height);
}

std::optional<Viewport> read_viewport(ByteReader& r) {
    auto width = r.get_u16();
    auto height = r.get_u16();
    if (!all(width, height)) return std::nullopt;
    return Viewport{*width, *height};
}

template <class Variant, class M>
std::optional<Variant> lift(std::optional<M> m) {
    if (!m) return std::nullopt;
    return Variant(std::move(*m));
}

}  // namespace

// ---- Encoders

Result<Bytes> encode(const Hello& m) {
    if (m.password.size() > Hello::kMaxPassword) {
        return fail(
            fmt::format("Hello password of {} bytes exceeds its {}-byte limit", m.password.size(), Hello::kMaxPassword),
            ErrorKind::InvalidData);
    }
    const bool with_viewport = m.viewport && m.viewport->width != 0 && m.viewport->height != 0;
    ByteWriter w = writer_with_capacity(20 + m.password.size() + (with_viewport ? 4 : 0));
    w.put_u16(m.version);
    w.put_u16(m.width);
    w.put_u16(m.height);
    w.put_u16(m.fps);
    w.put_u32(m.kbps);
    w.put_u8(m.codec);
    w.put_u8(m.flags);
    w.put_u32(m.display_id);
    w.put_u16(static_cast<uint16_t>(m.password.size()));
    w.put_bytes(m.password);
    if (with_viewport) put_viewport(w, *m.viewport);
    return w.take();
}

Bytes encode(const HelloAck& m) {
    ByteWriter w = writer_with_capacity(64);
    w.put_u8(kStatusAccepted);
    w.put_u32(m.token);
    w.put_u16(m.udp_port);
    w.put_u16(m.width);
    w.put_u16(m.height);
    w.put_u16(m.fps);
    w.put_u32(m.kbps);
    w.put_u8(m.codec);
    w.put_u8(m.flags);
    w.put_u32(m.display_id);
    w.write_display_list(m.displays);
    w.put_str8(m.host_name);
    if (m.os != kHostKindMac) w.put_u8(m.os);
    return w.take();
}

Bytes encode(const HelloReject& m) {
    if (m.os == kHostKindMac) return {m.status};
    return {m.status, m.os};
}

Bytes encode(const KeyEvent& m) {
    ByteWriter w = writer_with_capacity(3);
    w.put_u16(m.scancode);
    w.put_u8(m.flags);
    return w.take();
}

Bytes encode(const MouseButton& m) {
    ByteWriter w = writer_with_capacity(6);
    w.put_u8(m.button);
    w.put_u8(m.flags);
    w.put_u16(m.x);
    w.put_u16(m.y);
    return w.take();
}

Bytes encode(const MouseWheel& m) {
    ByteWriter w = writer_with_capacity(4);
    w.put_u16(static_cast<uint16_t>(m.horizontal));
    w.put_u16(static_cast<uint16_t>(m.vertical));
    return w.take();
}

Bytes encode(const KeyframeRequest&) { return {}; }

Result<Bytes> encode(const CursorShape& m) {
    const uint64_t pixel_bytes = uint64_t{m.width} * m.height * 4;
    if (m.pixels.size() != pixel_bytes) {
        return fail(fmt::format("cursor shape {}x{} carries {} pixel bytes", m.width, m.height, m.pixels.size()),
                    ErrorKind::InvalidData);
    }
    if (CursorShape::kHeaderBytes + pixel_bytes > kMaxPayload) {
        return fail(fmt::format("cursor shape {}x{} exceeds a control frame", m.width, m.height),
                    ErrorKind::InvalidData);
    }
    ByteWriter w = writer_with_capacity(CursorShape::kHeaderBytes + m.pixels.size());
    w.put_u32(m.id);
    w.put_u16(m.hot_x);
    w.put_u16(m.hot_y);
    w.put_u16(m.width);
    w.put_u16(m.height);
    w.put_bytes(m.pixels);
    return w.take();
}

Bytes encode(const CursorCached& m) {
    ByteWriter w = writer_with_capacity(4);
    w.put_u32(m.id);
    return w.take();
}

Bytes encode(const ReleaseAll&) { return {}; }

Result<Bytes> encode(const ClipboardText& m) {
    if (1 + uint64_t{m.text.size()} > kMaxPayload) {
        return fail(fmt::format("clipboard text of {} bytes exceeds a control frame", m.text.size()),
                    ErrorKind::InvalidData);
    }
    ByteWriter w = writer_with_capacity(1 + m.text.size());
    w.put_u8(ClipboardText::kPlainText);
    w.put_bytes(m.text);
    return w.take();
}

Bytes encode(const SessionEnd& m) { return {m.reason}; }

Bytes encode(const StreamTargets& m) {
    ByteWriter w = writer_with_capacity(StreamTargets::kBytes);
    w.put_u8(StreamTargets::kLayoutVersion);
    w.put_u8(m.reason);
    w.put_u16(m.fps);
    w.put_u32(m.kbps);
    w.put_u32(m.revision);
    return w.take();
}

Bytes encode(const Visibility& m) { return {static_cast<uint8_t>(m.visible ? 1 : 0)}; }

Bytes encode(const Viewport& m) {
    ByteWriter w = writer_with_capacity(4);
    put_viewport(w, m);
    return w.take();
}

Bytes encode(const StreamResize& m) {
    ByteWriter w = writer_with_capacity(8);
    w.put_u16(m.width);
    w.put_u16(m.height);
    w.put_u32(m.first_frame_id);
    return w.take();
}

// ---- Handshake

VideoCodec codec_from_byte(uint8_t byte) { return byte == kCodecHevc ? VideoCodec::Hevc : VideoCodec::H264; }

uint8_t codec_byte(VideoCodec codec) { return codec == VideoCodec::Hevc ? kCodecHevc : kCodecH264; }

std::expected<Hello, HelloRefusal> decode_hello(ByteView payload) {
    using Action = HelloRefusal::Action;
    ByteReader r(payload);
    auto version = r.get_u16();
    if (!version) return std::unexpected(HelloRefusal{Action::Close, 0});
    if (*version != kProtocolVersion) return std::unexpected(HelloRefusal{Action::RejectVersion, *version});
    auto width = r.get_u16();
    auto height = r.get_u16();
    auto fps = r.get_u16();
    auto kbps = r.get_u32();
    auto codec = r.get_u8();
    auto flags = r.get_u8();
    auto display_id = r.get_u32();
    auto password_len = r.get_u16();
    if (!all(width, height, fps, kbps, codec, flags, display_id, password_len)) {
        return std::unexpected(HelloRefusal{Action::Close, *version});
    }
    auto password = r.get_bytes(*password_len);
    if (!password) return std::unexpected(HelloRefusal{Action::Close, *version});

    Hello m;
    m.version = *version;
    m.width = *width;
    m.height = *height;
    m.fps = *fps;
    m.kbps = *kbps;
    m.codec = *codec;
    m.flags = *flags;
    m.display_id = *display_id;
    m.password = std::string(as_text(*password));
    auto viewport = read_viewport(r);
    if (viewport && viewport->width != 0 && viewport->height != 0) m.viewport = viewport;
    return m;
}

Result<HelloAnswer> decode_hello_ack(ByteView payload) {
    // The fixed fields up to and including the codec byte.
    constexpr size_t kFixedBytes = 18;
    auto short_ack = [] { return fail(std::string(kShortHelloAck), ErrorKind::InvalidData); };
    ByteReader r(payload);
    auto status = r.get_u8();
    if (!status) return short_ack();
    if (*status != kStatusAccepted) return HelloReject{*status, r.get_u8().value_or(kHostKindMac)};
    if (payload.size() < kFixedBytes) return short_ack();

    HelloAck m;
    m.token = *r.get_u32();
    m.udp_port = *r.get_u16();
    m.width = *r.get_u16();
    m.height = *r.get_u16();
    m.fps = *r.get_u16();
    m.kbps = *r.get_u32();
    m.codec = *r.get_u8();
    auto flags = r.get_u8();
    auto display_id = r.get_u32();
    if (!all(flags, display_id)) return short_ack();
    auto displays = r.read_display_list();
    if (!displays) return short_ack();
    auto host_name = r.get_str8();
    if (!host_name) return short_ack();
    m.flags = *flags;
    m.display_id = *display_id;
    m.displays = std::move(*displays);
    m.host_name = std::move(*host_name);
    m.os = r.get_u8().value_or(kHostKindMac);
    return m;
}

std::string_view hello_reject_text(uint8_t status, uint8_t os) {
    switch (status) {
        case kStatusWrongPassword: return "密码错误 (wrong password)";
        case kStatusVersionMismatch: return "版本不匹配：请把被控端和控制端更新到同一版本 (protocol mismatch)";
        default:
            if (os == kHostKindMac) {
                return "被控端无法开始采集/编码，请检查 Mac 的屏幕录制权限 (host failed to start capture)";
            }
            return "被控端无法采集屏幕或开始编码 (host failed to start capture)";
    }
}

// ---- Viewer messages, read by the host

std::optional<KeyEvent> decode_key_event(ByteView payload) {
    ByteReader r(payload);
    auto scancode = r.get_u16();
    auto flags = r.get_u8();
    if (!all(scancode, flags)) return std::nullopt;
    return KeyEvent{*scancode, *flags};
}

std::optional<MouseButton> decode_mouse_button(ByteView payload) {
    ByteReader r(payload);
    auto button = r.get_u8();
    auto flags = r.get_u8();
    auto x = r.get_u16();
    auto y = r.get_u16();
    if (!all(button, flags, x, y) || *button > MouseButton::kX2) return std::nullopt;
    return MouseButton{*button, *flags, *x, *y};
}

std::optional<MouseWheel> decode_mouse_wheel(ByteView payload) {
    ByteReader r(payload);
    auto horizontal = r.get_u16();
    auto vertical = r.get_u16();
    if (!all(horizontal, vertical)) return std::nullopt;
    return MouseWheel{static_cast<int16_t>(*horizontal), static_cast<int16_t>(*vertical)};
}

std::optional<KeyframeRequest> decode_keyframe_request(ByteView) { return KeyframeRequest{}; }

std::optional<ReleaseAll> decode_release_all(ByteView) { return ReleaseAll{}; }

std::optional<ClipboardText> decode_clipboard_text_at_host(ByteView payload) {
    ByteReader r(payload);
    auto format = r.get_u8();
    if (!format || *format != ClipboardText::kPlainText) return std::nullopt;
    const std::string_view text = as_text(r.get_rest());
    if (!utf8_valid(text)) return std::nullopt;
    return ClipboardText{std::string(text)};
}

std::optional<Visibility> decode_visibility(ByteView payload) {
    ByteReader r(payload);
    auto value = r.get_u8();
    if (!value) return std::nullopt;
    return Visibility{*value != 0};
}

std::optional<Viewport> decode_viewport(ByteView payload) {
    ByteReader r(payload);
    return read_viewport(r);
}

std::optional<ViewerMessage> decode_viewer_message(uint8_t type, ByteView payload) {
    switch (type) {
        case msg_type::kKeyEvent: return lift<ViewerMessage>(decode_key_event(payload));
        case msg_type::kMouseButton: return lift<ViewerMessage>(decode_mouse_button(payload));
        case msg_type::kMouseWheel: return lift<ViewerMessage>(decode_mouse_wheel(payload));
        case msg_type::kKeyframeRequest: return lift<ViewerMessage>(decode_keyframe_request(payload));
        case msg_type::kReleaseAll: return lift<ViewerMessage>(decode_release_all(payload));
        case msg_type::kClipboardText: return lift<ViewerMessage>(decode_clipboard_text_at_host(payload));
        case msg_type::kVisibility: return lift<ViewerMessage>(decode_visibility(payload));
        case msg_type::kViewport: return lift<ViewerMessage>(decode_viewport(payload));
        default: return std::nullopt;
    }
}

// ---- Host messages, read by the viewer

std::optional<CursorShape> decode_cursor_shape(ByteView payload) {
    ByteReader r(payload);
    auto id = r.get_u32();
    auto hot_x = r.get_u16();
    auto hot_y = r.get_u16();
    auto width = r.get_u16();
    auto height = r.get_u16();
    if (!all(id, hot_x, hot_y, width, height)) return std::nullopt;
    // Up to 65535 x 65535 x 4: beyond 32 bits, and never trusted before it is
    // checked against what actually arrived.
    const uint64_t pixel_bytes = uint64_t{*width} * *height * 4;
    if (pixel_bytes > r.remaining()) return std::nullopt;
    auto pixels = r.get_bytes(static_cast<size_t>(pixel_bytes));
    if (!pixels) return std::nullopt;
    return CursorShape{*id, *hot_x, *hot_y, *width, *height, Bytes(pixels->begin(), pixels->end())};
}

std::optional<CursorCached> decode_cursor_cached(ByteView payload) {
    ByteReader r(payload);
    auto id = r.get_u32();
    if (!id) return std::nullopt;
    return CursorCached{*id};
}

std::optional<ClipboardText> decode_clipboard_text_at_viewer(ByteView payload) {
    ByteReader r(payload);
    auto format = r.get_u8();
    if (!format || *format != ClipboardText::kPlainText) return std::nullopt;
    return ClipboardText{utf8_lossy(as_text(r.get_rest()))};
}

std::optional<SessionEnd> decode_session_end(ByteView payload) {
    ByteReader r(payload);
    auto reason = r.get_u8();
    if (!reason) return std::nullopt;
    return SessionEnd{*reason};
}

std::optional<StreamTargets> decode_stream_targets(ByteView payload) {
    if (payload.size() != StreamTargets::kBytes) return std::nullopt;
    ByteReader r(payload);
    if (*r.get_u8() != StreamTargets::kLayoutVersion) return std::nullopt;
    StreamTargets m;
    m.reason = *r.get_u8();
    m.fps = *r.get_u16();
    m.kbps = *r.get_u32();
    m.revision = *r.get_u32();
    return m;
}

std::optional<StreamResize> decode_stream_resize(ByteView payload) {
    ByteReader r(payload);
    auto width = r.get_u16();
    auto height = r.get_u16();
    auto first_frame_id = r.get_u32();
    if (!all(width, height, first_frame_id)) return std::nullopt;
    return StreamResize{*width, *height, *first_frame_id};
}

std::optional<HostMessage> decode_host_message(uint8_t type, ByteView payload) {
    switch (type) {
        case msg_type::kCursorShape: return lift<HostMessage>(decode_cursor_shape(payload));
        case msg_type::kCursorCached: return lift<HostMessage>(decode_cursor_cached(payload));
        case msg_type::kClipboardText: return lift<HostMessage>(decode_clipboard_text_at_viewer(payload));
        case msg_type::kSessionEnd: return lift<HostMessage>(decode_session_end(payload));
        case msg_type::kStreamTargets: return lift<HostMessage>(decode_stream_targets(payload));
        case msg_type::kStreamResize: return lift<HostMessage>(decode_stream_resize(payload));
        default: return std::nullopt;
    }
}

}  // namespace vesko
