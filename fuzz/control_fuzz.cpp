// Hostile control traffic: the first byte is a message type and the rest its
// payload, put through every control message decoder; the whole input is also
// read as a byte stream of control frames. Decoded messages must encode back
// to the bytes they came from.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <variant>

#include <sys/socket.h>
#include <unistd.h>

#include "core/base/utf8.h"
#include "core/protocol/messages.h"
#include "core/protocol/wire.h"

using namespace vesko;

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

template <class M>
Bytes payload_of(const M& m) {
    auto p = encode(m);
    if constexpr (requires { p.has_value(); }) {
        require(p.has_value());
        return *p;
    } else {
        return p;
    }
}

// A message that reads every byte it needs from the front of the payload encodes
// back to that front.
template <class M>
void check_encodes_to_front(const std::optional<M>& m, ByteView payload) {
    if (!m) return;
    const Bytes again = payload_of(*m);
    require(again.size() <= payload.size());
    require(std::equal(again.begin(), again.end(), payload.begin()));
}

void decode_as_viewer_message(uint8_t type, ByteView payload) {
    check_encodes_to_front(decode_key_event(payload), payload);
    check_encodes_to_front(decode_mouse_button(payload), payload);
    check_encodes_to_front(decode_mouse_wheel(payload), payload);
    check_encodes_to_front(decode_viewport(payload), payload);
    require(decode_keyframe_request(payload).has_value());
    require(decode_release_all(payload).has_value());
    if (auto clip = decode_clipboard_text_at_host(payload)) {
        require(payload_of(*clip) == Bytes(payload.begin(), payload.end()));
    }
    if (auto vis = decode_visibility(payload)) require(vis->visible == (payload[0] != 0));
    if (auto any = decode_viewer_message(type, payload)) {
        require(std::visit([](const auto& m) { return std::decay_t<decltype(m)>::kType; }, *any) == type);
    }
}

void decode_as_host_message(uint8_t type, ByteView payload) {
    check_encodes_to_front(decode_cursor_shape(payload), payload);
    check_encodes_to_front(decode_cursor_cached(payload), payload);
    check_encodes_to_front(decode_session_end(payload), payload);
    check_encodes_to_front(decode_stream_targets(payload), payload);
    check_encodes_to_front(decode_stream_resize(payload), payload);
    if (auto clip = decode_clipboard_text_at_viewer(payload)) {
        require(utf8_valid(clip->text));
        require(decode_clipboard_text_at_host(payload_of(*clip)) == clip);
    }
    if (auto any = decode_host_message(type, payload)) {
        require(std::visit([](const auto& m) { return std::decay_t<decltype(m)>::kType; }, *any) == type);
    }
}

void decode_as_handshake(ByteView payload) {
    auto hello = decode_hello(payload);
    if (hello) check_encodes_to_front(std::optional<Hello>(*hello), payload);
    auto ack = decode_hello_ack(payload);
    if (ack) {
        if (auto* accepted = std::get_if<HelloAck>(&*ack)) {
            // Names may grow when invalid bytes become U+FFFD, so only the reading
            // of the re-encoded form is checked.
            auto again = decode_hello_ack(payload_of(*accepted));
            require(again.has_value() && std::holds_alternative<HelloAck>(*again));
        }
    }
}

void decode_all(uint8_t type, ByteView payload) {
    decode_as_viewer_message(type, payload);
    decode_as_host_message(type, payload);
    decode_as_handshake(payload);
}

// Reads the input as a stream of frames through a socket pair: everything is
// written and the write side shut before reading, so read_msg never blocks.
void read_as_frames(ByteView stream) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    const size_t limit = std::min<size_t>(stream.size(), 64 * 1024);
    size_t sent = 0;
    while (sent < limit) {
        const ssize_t n = ::send(fds[0], stream.data() + sent, limit - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    ::shutdown(fds[0], SHUT_WR);
    for (;;) {
        auto frame = read_msg(fds[1]);
        if (!frame) break;
        require(frame->payload.size() <= kMaxPayload);
        decode_all(frame->type, frame->payload);
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    decode_all(data[0], ByteView(data + 1, size - 1));
    read_as_frames(ByteView(data, size));
    return 0;
}
