// The viewer's side of a session's connection: connect_session resolves the
// host, performs the Hello / HelloAck handshake, opens the session's UDP
// sockets and starts its three threads:
//   "tcp-tx"  the only writer of the control socket (frames from the control queue),
//   "tcp-rx"  the only reader, turning host messages into SessionEvent values,
//   "udp-rx"  the media receiver (media_receive.h).
// All three end once the session's closed flag is set or the connection is shut
// down; ViewerSession::close (also run by its destructor) does both and joins them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/channel.h"
#include "core/base/error.h"
#include "core/base/socket.h"
#include "core/base/thread.h"
#include "core/base/video_codec.h"
#include "core/protocol/wire.h"
#include "core/viewer/audio_jitter.h"
#include "core/viewer/control_channel.h"
#include "core/viewer/media_receive.h"
#include "core/viewer/session_stats.h"
#include "core/viewer/stream_params.h"

namespace vesko {

// What the viewer keeps of an accepted HelloAck.
struct HostInfo {
    std::vector<DisplayInfo> displays;
    std::string host_name;
    uint32_t session_token = 0;
    uint32_t width = 0;  // stream size
    uint32_t height = 0;
    uint32_t fps = 0;           // granted
    uint32_t bitrate_kbps = 0;  // ceiling
    uint32_t display_id = 0;    // the display being streamed
    uint16_t udp_port = 0;
    VideoCodec codec = VideoCodec::H264;
    bool audio = false;
    bool clipboard = false;
    bool telemetry = false;
    uint8_t os = 0;  // kHostKindWindows, kHostKindMac (also when the byte is absent), or another as sent

    bool operator==(const HostInfo&) const = default;
};

// What the session window's menus and chips show of a session.
struct HostInfoSnapshot {
    std::string host_name;
    std::vector<DisplayInfo> displays;
    std::string decoder_label;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;
    uint32_t bitrate_kbps = 0;
    uint32_t display_id = 0;
    VideoCodec codec = VideoCodec::H264;
    uint8_t os = 0;

    bool operator==(const HostInfoSnapshot&) const = default;
};

// The display of `displays` whose id is `display_id` (the first of several).
std::optional<DisplayInfo> find_display(const HostInfo& host);
HostInfoSnapshot clone_host_info(const HostInfo& host, std::string decoder_label);

// One host message, or the end of the control connection.
struct SessionEvent {
    struct CursorShape {
        uint32_t id = 0;
        uint16_t hot_x = 0;
        uint16_t hot_y = 0;
        uint16_t width = 0;
        uint16_t height = 0;
        Bytes pixels;  // blue, green, red, straight alpha; width x height x 4, rows top-down
        bool operator==(const CursorShape&) const = default;
    };
    struct CursorCached {
        uint32_t id = 0;
        bool operator==(const CursorCached&) const = default;
    };
    struct Clipboard {
        std::string text;
        bool operator==(const Clipboard&) const = default;
    };
    struct StreamTargets {
        uint8_t reason = 0;
        uint16_t fps = 0;
        uint32_t kbps = 0;
        uint32_t revision = 0;
        bool operator==(const StreamTargets&) const = default;
    };
    struct HostEnded {
        uint8_t reason = 0;
        bool operator==(const HostEnded&) const = default;
    };
    // Sent at most once per session, never after the consumer closed it.
    struct Closed {
        std::string message;  // "control connection closed: ..."
        // Of the read that failed, for connect_failure_of.
        ErrorKind kind = ErrorKind::Other;
        int os_code = 0;
        bool operator==(const Closed&) const = default;
    };
    using Kind = std::variant<CursorShape, CursorCached, Clipboard, StreamTargets, HostEnded, Closed>;

    Kind kind;

    bool operator==(const SessionEvent&) const = default;
};

class ViewerSession;

// How long closing a session waits for "tcp-tx" to write the frames queued before
// the close, which a host that has stopped reading would otherwise hold up for ever.
inline constexpr std::chrono::milliseconds kWriterDrainLimit{100};

// Deadlines of the handshake (tests shorten them) and the flag that ends it early.
struct ConnectTimeouts {
    std::chrono::milliseconds connect{5000};     // the TCP connection
    std::chrono::milliseconds hello_ack{15000};  // the whole HelloAck frame
    // Asked while the handshake waits (another thread's stop flag): once true, the wait
    // ends within kCancelCheck with cancelled_error(). Name resolution is not interrupted.
    std::function<bool()> cancel;
};

// Connects to host:port and starts the session. Blocks for the whole handshake.
// Error texts: context "resolve {host}", "no IPv4 address for {host}", context
// "connect {ip:port}", context "waiting for HelloAck", "cancelled", "unexpected reply type
// 0x..", "short HelloAck", the rejection texts of hello_reject_text,
// context "bind input UDP socket", or the system's error.
Result<ViewerSession> connect_session(std::string_view host, uint16_t port, const StreamParams& params,
                                      const ConnectTimeouts& timeouts = {});

// The handle of one connected session, owned by one consumer thread. The
// consumer may move `frames`, `stats` and `control` on to other threads.
class ViewerSession {
public:
    ViewerSession(ViewerSession&& other) noexcept;
    ViewerSession& operator=(ViewerSession&& other) noexcept;
    ViewerSession(const ViewerSession&) = delete;
    ViewerSession& operator=(const ViewerSession&) = delete;
    // Ends the session (close).
    ~ViewerSession();

    // Ends the session: sets `closed`, closes the control queue, gives "tcp-tx" up
    // to kWriterDrainLimit to write what the queue still holds, shuts the TCP
    // connection down in both directions and joins the session's threads. No
    // SessionEvent::Closed follows. Safe to call more than once. Must not be
    // called from a thread of the session.
    void close();

    Receiver<VideoFrame> frames;    // complete frames in frame order, from "udp-rx"
    Receiver<SessionEvent> events;  // host messages, from "tcp-rx"
    HostInfo host;
    std::shared_ptr<ControlChannel> control;
    std::shared_ptr<SessionStats> stats;
    std::shared_ptr<AudioJitterBuffer> audio;
    // Set once the session is over; never goes back to false.
    std::shared_ptr<std::atomic<bool>> closed;
    // The control connection, used here only to shut it down.
    std::shared_ptr<Socket> tcp;

private:
    friend Result<ViewerSession> connect_session(std::string_view, uint16_t, const StreamParams&,
                                                 const ConnectTimeouts&);
    ViewerSession();
    void await_writer_drained();

    // Kept apart from `control` so that close() reaches the queue even after the
    // consumer moved `control` away.
    std::shared_ptr<ControlChannel> queue_owner_;
    // Disconnected once "tcp-tx" has ended.
    Receiver<bool> writer_done_;
    Thread tcp_tx_;
    Thread tcp_rx_;
    Thread udp_rx_;
};

// The render thread (or the headless loop) has a decoder open: "udp-rx" starts
// ReceiverHello, StatsReport, Nacks and frame give-ups.
void mark_decoder_attached(ViewerSession& session);

// The body of "tcp-tx": writes queued frames until every sending end of the
// queue is gone or a write fails.
void control_writer(Receiver<Bytes>& queue, std::shared_ptr<Socket> tcp);

// The body of "tcp-rx": reads host messages until the connection ends, the
// session is closed, or nobody listens to `events` any more.
void control_reader(const Sender<SessionEvent>& events, std::shared_ptr<std::atomic<bool>> closed,
                    std::shared_ptr<Socket> tcp, std::shared_ptr<SessionStats> stats);

}  // namespace vesko
