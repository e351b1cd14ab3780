// What a viewer session shares with its workers: the negotiated stream, the control
// connection's write side (every control message the host sends goes through it) and the
// flags by which the viewer steers the pipeline, plus the viewer's video area.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/socket.h"
#include "host/encoder.h"

namespace vesko {

class HostSession;

// A keyframe request is honoured at most once per this interval.
inline constexpr uint64_t kKeyframeIntervalUs = 400'000;
// How long the session's end waits behind a control write before it shuts the connection
// down under that write: a viewer that stops reading keeps a write blocked for as long as
// TCP keeps the connection.
inline constexpr auto kStuckWriteWait = std::chrono::seconds(2);

// The viewer's video area.
struct ViewportState {
    bool set = false;
    uint32_t w = 0;
    uint32_t h = 0;
    bool operator==(const ViewportState&) const = default;
};

// Locks: end_reason_mutex_, socket_mutex_ and viewport_mutex_ are never held together.
class SessionControl {
public:
    struct Params {
        uint32_t fps = 0;
        uint32_t max_bitrate_kbps = 0;
        uint32_t start_bitrate_kbps = 0;
        bool telemetry = false;
        std::optional<ViewportState> viewport;
    };
    // socket: the control connection's write handle, closed with the last reference.
    SessionControl(Socket socket, Params params, TimeSource& time);
    SessionControl(const SessionControl&) = delete;
    SessionControl& operator=(const SessionControl&) = delete;

    // One whole frame in one write under the socket mutex; fails once the connection has
    // been shut down.
    Status send_control_message(uint8_t type, ByteView payload);
    // Shuts the connection down in both directions; every later write fails.
    void shutdown_connection();

    // A worker that ends the session stores its reason here and shuts the connection down.
    void store_end_reason(std::string reason);
    std::optional<std::string> take_end_reason();

    ViewportState viewport() const;
    // Viewport message: stored unchecked; marks a resize.
    void set_viewport(uint32_t w, uint32_t h);

    // At most one forced keyframe per 400 ms; the first request always passes. Called on
    // the session thread and on "host-udp-rx".
    void on_keyframe_request();

    TimeSource& time() const { return time_; }

    std::atomic<uint64_t> last_keyframe_request_us{0};  // 0 = none accepted yet
    std::atomic<uint64_t> frames_captured{0};
    const std::shared_ptr<EncoderStats> stats = std::make_shared<EncoderStats>();
    const uint32_t fps;
    std::atomic<uint32_t> bitrate_kbps;  // the current target, moved by the adaptation
    const uint32_t max_bitrate_kbps;
    // Stream width / display width, published by the pipeline for "host-cursor".
    std::atomic<float> video_scale{1.0f};
    std::atomic<bool> stop{false};
    std::atomic<bool> keyframe_wanted{false};
    std::atomic<bool> viewer_minimized{false};
    std::atomic<bool> resize_pending{false};
    const bool telemetry;

private:
    friend class HostSession;
    friend void end_session(HostSession& session, std::string_view reason, std::optional<uint8_t> end_code);
    // HelloAck and the final SessionEnd share one hold of the socket mutex with the
    // started flag, so a concurrent end_session either sees the session started (and tells
    // the viewer) or has shut the connection before HelloAck could go out.
    Status send_marking_started(uint8_t type, ByteView payload, std::atomic<bool>& started);
    void finish_connection(std::optional<uint8_t> end_code, const std::atomic<bool>& started);
    // The socket mutex for the final shutdown, taken within kStuckWriteWait or after
    // shutting the connection down, which fails the write that holds it.
    std::unique_lock<std::timed_mutex> lock_socket_to_finish();

    TimeSource& time_;
    std::mutex end_reason_mutex_;  // guards end_reason_
    std::optional<std::string> end_reason_;
    std::timed_mutex socket_mutex_;  // guards socket_ and shut_down_; every control write and the shutdown
    Socket socket_;
    bool shut_down_ = false;
    mutable std::mutex viewport_mutex_;  // guards viewport_
    ViewportState viewport_;
};

}  // namespace vesko
