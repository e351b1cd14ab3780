// One viewer session on the host: the "host-session" thread checks the viewer's Hello,
// makes itself the host's only current session, points the media transport at the viewer,
// starts the video pipeline and waits for it, answers HelloAck, starts the session's
// workers and then executes control messages until the connection ends. end_session tears
// a session down exactly once, whoever asks first.
//
// The session's threads are started here; what they run comes in through SessionWorkers,
// so the pipeline and each worker can be replaced (by fakes in tests, by the real ones in
// production).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/src/host/displays.h"
#include "client/src/host/encoder.h"
#include "client/src/host/input.h"
#include "core/base/channel.h"
#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/socket.h"
#include "core/protocol/wire.h"

namespace vesko {

struct HostShared;
struct UdpTransport;
class HostSession;

inline constexpr std::string_view kReasonReplaced = "replaced by a new connection";
inline constexpr std::string_view kReasonDisconnectedOnHost = "disconnected on the host";
inline constexpr std::string_view kReasonStartFailed = "start failed";

// End codes of end_session; a non-zero code reaches a started viewer as SessionEnd.
inline constexpr uint8_t kEndCodeNone = 0;
inline constexpr uint8_t kEndCodeReplaced = 1;
inline constexpr uint8_t kEndCodeDisconnectedOnHost = 2;

// A keyframe request is honoured at most once per this interval.
inline constexpr uint64_t kKeyframeIntervalUs = 400'000;
// With telemetry the adaptation raises the rate as the viewer's reports allow, so the stream
// starts no higher than this.
inline constexpr uint32_t kTelemetryStartKbpsCap = 100'000;
// How long the session's end waits behind a control write before it shuts the connection
// down under that write: a viewer that stops reading keeps a write blocked for as long as
// TCP keeps the connection.
inline constexpr auto kStuckWriteWait = std::chrono::seconds(2);

// "connection closed".
std::string default_end_reason();

// The viewer's video area.
struct ViewportState {
    bool set = false;
    uint32_t w = 0;
    uint32_t h = 0;
    bool operator==(const ViewportState&) const = default;
};

// The pipeline's answer once its encoder is open.
struct PipelineReady {
    std::string encoder_name;
    std::string adapter_name;  // the capture's adapter description
    uint32_t width = 0;        // the stream's size
    uint32_t height = 0;
    bool hevc = false;  // the codec the encoder actually runs
};

// The state a session shares with its workers: the negotiated stream, the control
// connection's write side and the flags by which the viewer steers the pipeline.
//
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
    friend void end_session(HostSession& session, std::string_view reason, uint8_t code);
    // HelloAck and the final SessionEnd share one hold of the socket mutex with the
    // started flag, so a concurrent end_session either sees the session started (and tells
    // the viewer) or has shut the connection before HelloAck could go out.
    Status send_marking_started(uint8_t type, ByteView payload, std::atomic<bool>& started);
    void finish_connection(uint8_t end_code, const std::atomic<bool>& started);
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

// What the session holds of its clipboard sync ("host-clipboard").
class SessionClipboard {
public:
    virtual ~SessionClipboard() = default;
    // A ClipboardText from the viewer (valid UTF-8, possibly empty).
    virtual void queue_peer_text(std::string text) = 0;
    // The session's teardown: the clipboard thread ends and stops touching the clipboard.
    virtual void close_clipboard_window() = 0;
};

// The inputs of the video pipeline, moved into "host-video".
struct PipelineInputs {
    std::shared_ptr<SessionControl> control;
    std::shared_ptr<UdpTransport> transport;
    HostDisplay display;
    uint32_t requested_width = 0;  // 0 in either: the display's own size
    uint32_t requested_height = 0;
    bool hevc = false;
    uint32_t session_id = 0;
    // Exactly one answer; dropping it unanswered counts as "video thread died".
    Sender<Result<PipelineReady>> reply;
};

// What a session runs. An empty worker is not started (an empty video means every
// session fails to start with "video thread died").
struct SessionWorkers {
    // The displays a viewer can choose from, afresh for every session.
    std::function<std::vector<HostDisplay>()> displays;
    // The session's injector for its display.
    std::function<Result<std::shared_ptr<InputInjector>>(const HostDisplay&)> open_injector;
    // Body of "host-video": answers on reply once its encoder is open (or with the error),
    // then streams until control->stop.
    std::function<void(PipelineInputs)> video;
    // Body of "host-cursor", started for every session; returns once control->stop is set.
    std::function<void(std::shared_ptr<SessionControl>)> cursor;
    // Body of "host-audio", started when the viewer asked for sound; returns on stop.
    std::function<void(std::shared_ptr<SessionControl>, std::shared_ptr<UdpTransport>, uint32_t token)> audio;
    // Starts clipboard sync (its own "host-clipboard" thread) when the viewer asked for it.
    std::function<std::shared_ptr<SessionClipboard>(std::shared_ptr<SessionControl>)> clipboard;
};

// The production displays and injector; the pipeline and the other workers join here as
// they are built.
SessionWorkers default_session_workers();

// Wrong passwords per source address. The first three within 60 s are answered at once;
// while an address has more on record, each Hello from it waits before its password is
// checked: 1 s once it has four, doubling with each further one up to 30 s. The record
// lapses 60 s after its latest wrong password. Only wrong passwords count.
class PasswordThrottle {
public:
    static constexpr uint32_t kFreeAttempts = 3;
    static constexpr uint64_t kFirstDelayUs = 1'000'000;
    static constexpr uint64_t kMaxDelayUs = 30'000'000;
    static constexpr uint64_t kLapseUs = 60'000'000;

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

// Handshakes in progress: at most 16 in all and 4 from one source address, so that idle
// or slow connections cannot hold the host's handshake threads and throttle waits.
class HandshakeLimiter {
public:
    static constexpr uint32_t kMaxTotal = 16;
    static constexpr uint32_t kMaxPerAddress = 4;

    // Counts one handshake from ipv4 until the slot is dropped or released.
    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& other) noexcept : limiter_(std::exchange(other.limiter_, nullptr)), ipv4_(other.ipv4_) {}
        Slot& operator=(Slot&& other) noexcept {
            if (this != &other) {
                release();
                limiter_ = std::exchange(other.limiter_, nullptr);
                ipv4_ = other.ipv4_;
            }
            return *this;
        }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot() { release(); }
        void release();

    private:
        friend class HandshakeLimiter;
        Slot(std::shared_ptr<HandshakeLimiter> limiter, uint32_t ipv4) : limiter_(std::move(limiter)), ipv4_(ipv4) {}
        std::shared_ptr<HandshakeLimiter> limiter_;
        uint32_t ipv4_ = 0;
    };

    // None when the caps are reached.
    static std::optional<Slot> try_acquire(const std::shared_ptr<HandshakeLimiter>& limiter, uint32_t ipv4);
    uint32_t in_progress() const;

private:
    mutable std::mutex mutex_;  // guards total_ and per_address_
    uint32_t total_ = 0;
    std::unordered_map<uint32_t, uint32_t> per_address_;
};

// One viewer session; held by its thread and, while current, by HostShared.
class HostSession {
public:
    HostSession(std::shared_ptr<SessionControl> control, std::shared_ptr<UdpTransport> udp, uint32_t session_id,
                std::shared_ptr<std::mutex> stream_target_mutex);

    const std::shared_ptr<SessionControl> control;
    const std::shared_ptr<UdpTransport> udp;
    const uint32_t session_id;         // the token, never 0
    std::atomic<bool> started{false};  // HelloAck has been sent
    std::atomic<bool> ended{false};    // end_session has run

    // Each of these gives the item to the session unless it has ended already, in which
    // case the item is released (input let go, clipboard closed) and false comes back.
    bool adopt_injector(std::shared_ptr<InputInjector> injector);
    bool adopt_clipboard(std::shared_ptr<SessionClipboard> clipboard);
    bool install_stream_target(uint32_t peer_ipv4);
    // Writes HelloAck and marks the session started.
    Status send_hello_ack(ByteView payload);

    std::shared_ptr<InputInjector> injector();
    std::shared_ptr<SessionClipboard> clipboard();

private:
    friend void end_session(HostSession& session, std::string_view reason, uint8_t code);
    std::shared_ptr<std::mutex> stream_target_mutex_;
    std::mutex injector_mutex_;  // guards injector_
    std::shared_ptr<InputInjector> injector_;
    std::mutex clipboard_mutex_;  // guards clipboard_
    std::shared_ptr<SessionClipboard> clipboard_;
};

// The body of a "host-session" thread; returns when the connection ends. slot counts the
// connection's handshake until the password has been accepted.
void host_session_main(std::shared_ptr<HostShared> shared, Socket connection, HandshakeLimiter::Slot slot);

// Ends the session once; later calls return at once.
void end_session(HostSession& session, std::string_view reason, uint8_t code);

// Writes the six bytes of a HelloAck holding status alone, on the read handle.
Status send_reject(int fd, uint8_t status);

// The fps and kbps a session runs at: raised to 10 and 2000, then lowered to the host's
// limits (the upper limit wins when a limit is below the floor).
uint32_t clamp_fps(uint32_t fps, uint32_t max_fps);
uint32_t clamp_kbps(uint32_t kbps, uint32_t max_kbps);

// A session token from the clock: a randomly keyed SipHash-1-3 of the 8 bytes of now,
// truncated to 32 bits; never 0.
uint32_t draw_session_token(uint64_t now_us);

}  // namespace vesko
