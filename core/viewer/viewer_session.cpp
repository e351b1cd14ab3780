#include "core/viewer/viewer_session.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/protocol/messages.h"
#include "core/protocol/wire.h"

namespace vesko {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kSlowWriteMs = 50;

struct AddrInfoDeleter {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// The first IPv4 address of host in the resolver's order.
Result<sockaddr_in> resolve_ipv4(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;  // so that a name with only IPv6 addresses is told apart from an unknown one
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        Error error = rc == EAI_SYSTEM ? Error::from_errno() : Error(gai_strerror(rc), ErrorKind::NotFound);
        return fail(std::move(error).context(fmt::format("resolve {}", host)));
    }
    std::unique_ptr<addrinfo, AddrInfoDeleter> list(found);
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in addr{};
            std::memcpy(&addr, entry->ai_addr, sizeof addr);
            return addr;
        }
    }
    return fail(fmt::format("no IPv4 address for {}", host));
}

Result<Socket> connect_by(const sockaddr_in& addr, Clock::time_point deadline, const std::function<bool()>& cancel) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) return fail(Error::from_errno());
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return fail(Error::from_errno());
        auto ready = poll_until(socket.fd(), POLLOUT, deadline, cancel);
        if (!ready) return fail(std::move(ready.error()));
        if (*ready == 0) return fail(Error::from_os(ETIMEDOUT));
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return fail(Error::from_errno());
        if (so_error != 0) return fail(Error::from_os(so_error));
    }
    const int flags = fcntl(socket.fd(), F_GETFL);
    if (flags < 0 || fcntl(socket.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(Error::from_errno());
    return socket;
}

Hello hello_from(const StreamParams& params) {
    Hello hello;
    hello.width = params.width;
    hello.height = params.height;
    hello.fps = params.fps;
    hello.kbps = params.bitrate_kbps;
    hello.codec = codec_byte(params.codec);
    // This viewer always runs telemetry.
    hello.flags = kFlagTelemetry;
    if (params.cursor_in_video) hello.flags |= kFlagCursorInVideo;
    if (params.audio) hello.flags |= kFlagAudio;
    if (params.clipboard) hello.flags |= kFlagClipboard;
    hello.display_id = params.display_id;
    hello.password = params.password;
    if (params.viewport) hello.viewport = Viewport{params.viewport->width, params.viewport->height};
    return hello;
}

HostInfo host_info_from(const HelloAck& ack) {
    HostInfo host;
    host.displays = ack.displays;
    host.host_name = ack.host_name;
    host.session_token = ack.token;
    host.width = ack.width;
    host.height = ack.height;
    host.fps = ack.fps;
    host.bitrate_kbps = ack.kbps;
    host.display_id = ack.display_id;
    host.udp_port = ack.udp_port;
    host.codec = codec_from_byte(ack.codec);
    host.audio = (ack.flags & kFlagAudio) != 0;
    host.clipboard = (ack.flags & kFlagClipboard) != 0;
    host.telemetry = (ack.flags & kFlagTelemetry) != 0;
    host.os = ack.os;
    return host;
}

// Sends Hello and reads the host's answer: the accepted HelloAck, or the error.
// A wrong password or another protocol stays so until the user changes something; a host
// that could not start its capture may manage on the next try.
ErrorKind reject_kind(uint8_t status) {
    const bool final = status == kStatusWrongPassword || status == kStatusVersionMismatch;
    return final ? ErrorKind::Rejected : ErrorKind::Other;
}

Result<HelloAck> handshake(int fd, const StreamParams& params, const ConnectTimeouts& timeouts) {
    auto hello = encode(hello_from(params));
    if (!hello) return fail(std::move(hello.error()));
    if (auto s = write_msg(fd, Hello::kType, *hello); !s) return fail(std::move(s.error()));

    auto reply =
        with_context(read_msg_by(fd, Clock::now() + timeouts.hello_ack, timeouts.cancel), "waiting for HelloAck");
    if (!reply) return fail(std::move(reply.error()));
    if (reply->type != HelloAck::kType) return fail(fmt::format("unexpected reply type {:#x}", reply->type));
    auto answer = decode_hello_ack(reply->payload);
    if (!answer) return fail(std::move(answer.error()));
    if (const auto* reject = std::get_if<HelloReject>(&*answer)) {
        return fail(std::string(hello_reject_text(reject->status, reject->os)), reject_kind(reject->status));
    }
    return std::get<HelloAck>(std::move(*answer));
}

Result<Socket> open_input_socket() {
    Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket) return fail(Error::from_errno());
    if (!bind_any_ipv4(socket.fd(), 0)) return fail_os("bind input UDP socket");
    const int flags = fcntl(socket.fd(), F_GETFL);
    if (flags < 0 || fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(Error::from_errno());
    return socket;
}

// What "tcp-rx" does with one host message; false when nobody listens any more.
class HostMessageHandler {
public:
    HostMessageHandler(const Sender<SessionEvent>& events, SessionStats& stats) : events_(events), stats_(stats) {}

    bool handle(const Frame& frame) {
        auto message = decode_host_message(frame.type, frame.payload);
        if (!message) return true;
        return std::visit([this](auto& m) { return on(m); }, *message);
    }

private:
    bool emit(SessionEvent::Kind kind) { return events_.send(SessionEvent{std::move(kind)}); }

    bool on(CursorShape& m) {
        return emit(SessionEvent::CursorShape{m.id, m.hot_x, m.hot_y, m.width, m.height, std::move(m.pixels)});
    }
    bool on(const CursorCached& m) { return emit(SessionEvent::CursorCached{m.id}); }
    bool on(ClipboardText& m) { return emit(SessionEvent::Clipboard{std::move(m.text)}); }
    bool on(const SessionEnd& m) { return emit(SessionEvent::HostEnded{m.reason}); }
    bool on(const StreamTargets& m) {
        // An older revision arriving late must not undo a newer one; it is still reported.
        if (!applied_ || m.revision >= last_revision_) {
            if (m.fps != 0) stats_.target_fps.store(m.fps);
            if (m.kbps != 0) stats_.target_kbps.store(m.kbps);
            applied_ = true;
            last_revision_ = m.revision;
        }
        return emit(SessionEvent::StreamTargets{m.reason, m.fps, m.kbps, m.revision});
    }
    bool on(const StreamResize& m) {
        stats_.set_pending_resize(PendingResize{m.width, m.height, m.first_frame_id});
        return true;
    }

    const Sender<SessionEvent>& events_;
    SessionStats& stats_;
    bool applied_ = false;        // a StreamTargets has been applied to stats
    uint32_t last_revision_ = 0;  // its revision
};

}  // namespace

std::optional<DisplayInfo> find_display(const HostInfo& host) {
    auto it = std::ranges::find(host.displays, host.display_id, &DisplayInfo::id);
    if (it == host.displays.end()) return std::nullopt;
    return *it;
}

HostInfoSnapshot clone_host_info(const HostInfo& host, std::string decoder_label) {
    HostInfoSnapshot snapshot;
    snapshot.host_name = host.host_name;
    snapshot.displays = host.displays;
    snapshot.decoder_label = std::move(decoder_label);
    snapshot.width = host.width;
    snapshot.height = host.height;
    snapshot.fps = host.fps;
    snapshot.bitrate_kbps = host.bitrate_kbps;
    snapshot.display_id = host.display_id;
    snapshot.codec = host.codec;
    snapshot.os = host.os;
    return snapshot;
}

void control_writer(Receiver<Bytes>& queue, std::shared_ptr<Socket> tcp) {
    for (;;) {
        auto frame = queue.recv();
        if (!frame) return;  // every sending end is gone
        const auto start = Clock::now();
        // A failed write ends this thread quietly; the session ends through "tcp-rx".
        if (!send_all(tcp->fd(), *frame)) return;
        const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (took_ms >= static_cast<int64_t>(kSlowWriteMs)) {
            core_log(fmt::format("tcp write of {} bytes took {} ms", frame->size(), took_ms));
        }
    }
}

void control_reader(const Sender<SessionEvent>& events, std::shared_ptr<std::atomic<bool>> closed,
                    std::shared_ptr<Socket> tcp, std::shared_ptr<SessionStats> stats) {
    if (closed->load()) return;
    HostMessageHandler handler(events, *stats);
    for (;;) {
        auto frame = read_msg(tcp->fd());
        if (!frame) {
            std::string message = fmt::format("control connection closed: {}", frame.error());
            // Only the first to set closed reports: none after the consumer closed the session.
            if (!closed->exchange(true)) {
                events.send(SessionEvent{
                    SessionEvent::Closed{std::move(message), frame.error().kind(), frame.error().os_code()}});
            }
            return;
        }
        if (!handler.handle(*frame)) {
            closed->store(true);
            return;
        }
        if (closed->load()) return;
    }
}

ViewerSession::ViewerSession() = default;

ViewerSession::ViewerSession(ViewerSession&& other) noexcept
    : frames(std::move(other.frames)),
      events(std::move(other.events)),
      host(std::move(other.host)),
      control(std::move(other.control)),
      stats(std::move(other.stats)),
      audio(std::move(other.audio)),
      closed(std::move(other.closed)),
      tcp(std::move(other.tcp)),
      queue_owner_(std::move(other.queue_owner_)),
      writer_done_(std::move(other.writer_done_)),
      tcp_tx_(std::move(other.tcp_tx_)),
      tcp_rx_(std::move(other.tcp_rx_)),
      udp_rx_(std::move(other.udp_rx_)) {}

ViewerSession& ViewerSession::operator=(ViewerSession&& other) noexcept {
    if (this != &other) {
        close();
        frames = std::move(other.frames);
        events = std::move(other.events);
        host = std::move(other.host);
        control = std::move(other.control);
        stats = std::move(other.stats);
        audio = std::move(other.audio);
        closed = std::move(other.closed);
        tcp = std::move(other.tcp);
        queue_owner_ = std::move(other.queue_owner_);
        writer_done_ = std::move(other.writer_done_);
        tcp_tx_ = std::move(other.tcp_tx_);
        tcp_rx_ = std::move(other.tcp_rx_);
        udp_rx_ = std::move(other.udp_rx_);
    }
    return *this;
}

ViewerSession::~ViewerSession() { close(); }

void ViewerSession::close() {
    if (closed) closed->store(true);
    // "tcp-tx" waits on the queue, not the socket: closing the queue ends it even
    // while the render thread still holds the channel.
    if (queue_owner_) queue_owner_->close_queue();
    await_writer_drained();
    // Wakes the blocked read of "tcp-rx" (and a write of "tcp-tx" stuck on a
    // full buffer); the descriptor is closed once the last thread lets go of it.
    if (tcp) tcp->shutdown_both();
    // None of the three waits on the consumer: "udp-rx" sees closed within one
    // receive wait, the others were just woken.
    for (Thread* thread : {&tcp_rx_, &udp_rx_, &tcp_tx_}) {
        if (thread->joinable()) thread->join();
    }
}

void ViewerSession::await_writer_drained() {
    // "tcp-tx" ends by itself once it has written what the closed queue still
    // holds (the releases of held keys a closing window queues last); a host that
    // does not read keeps it in a write, and the shutdown then ends it.
    if (writer_done_.valid()) (void)writer_done_.recv_timeout(kWriterDrainLimit);
}

void mark_decoder_attached(ViewerSession& session) {
    if (session.stats) session.stats->decoder_attached.store(true);
}

Result<ViewerSession> connect_session(std::string_view host_text, uint16_t port, const StreamParams& params,
                                      const ConnectTimeouts& timeouts) {
    const std::string host(host_text);
    auto addr = resolve_ipv4(host, port);
    if (!addr) return fail(std::move(addr.error()));

    auto connected = with_context(connect_by(*addr, Clock::now() + timeouts.connect, timeouts.cancel),
                                  fmt::format("connect {}", endpoint_text(*addr)));
    if (!connected) return fail(std::move(connected.error()));
    auto tcp = std::make_shared<Socket>(std::move(*connected));
    const int one = 1;
    if (setsockopt(tcp->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return fail(Error::from_errno());

    auto ack = handshake(tcp->fd(), params, timeouts);
    if (!ack) return fail(std::move(ack.error()));

    auto media_socket = open_media_socket();
    if (!media_socket) return fail(std::move(media_socket.error()));

    // From here on the session's destructor undoes a failed start: it sets
    // closed, closes the queue, shuts the connection down and joins whatever
    // thread was already started.
    ViewerSession session;
    session.host = host_info_from(*ack);
    session.stats = std::make_shared<SessionStats>(session.host.fps, session.host.bitrate_kbps);
    session.audio = std::make_shared<AudioJitterBuffer>();
    session.closed = std::make_shared<std::atomic<bool>>(false);
    session.tcp = tcp;

    auto input_socket = open_input_socket();
    if (!input_socket) return fail(std::move(input_socket.error()));

    sockaddr_in host_udp = *addr;
    host_udp.sin_port = htons(session.host.udp_port);
    auto [queue_tx, queue_rx] = make_channel<Bytes>();
    ControlChannelSetup setup;
    setup.host_addr = host_udp;
    setup.input_socket = std::move(*input_socket);
    setup.stats = session.stats;
    setup.queue = std::move(queue_tx);
    setup.token = session.host.session_token;
    setup.swap_keys = swap_keys_for(params.swap_ctrl_cmd, session.host.os);
    session.control = std::make_shared<ControlChannel>(std::move(setup));
    session.queue_owner_ = session.control;

    // Thread bodies own what they use; std::function needs a copyable callable.
    auto writer_queue = std::make_shared<Receiver<Bytes>>(std::move(queue_rx));
    // The writer holds the only sending end of writer_done: its end shows as a disconnection.
    auto [done_tx, done_rx] = make_channel<bool>();
    session.writer_done_ = std::move(done_rx);
    auto tx = spawn_thread("tcp-tx", ThreadPriority::Normal, [writer_queue, tcp, done = std::move(done_tx)]() mutable {
        control_writer(*writer_queue, tcp);
        Sender<bool> ended = std::move(done);
    });
    if (!tx) return fail(std::move(tx.error()));
    session.tcp_tx_ = std::move(*tx);

    auto [events_tx, events_rx] = make_channel<SessionEvent>();
    auto [frames_tx, frames_rx] = make_channel<VideoFrame>();
    session.events = std::move(events_rx);
    session.frames = std::move(frames_rx);
    auto rx = spawn_thread("tcp-rx", ThreadPriority::Normal,
                           [events = std::move(events_tx), closed = session.closed, tcp, stats = session.stats] {
                               control_reader(events, closed, tcp, stats);
                           });
    if (!rx) return fail(std::move(rx.error()));
    session.tcp_rx_ = std::move(*rx);

    ReceiverSetup media;
    media.socket = std::move(*media_socket);
    media.host_addr = host_udp;
    media.request_keyframe_limited = [control = session.control] { return control->request_keyframe_limited(); };
    media.stats = session.stats;
    media.audio = session.audio;
    media.closed = session.closed;
    media.frames = std::move(frames_tx);
    media.config.token = session.host.session_token;
    media.config.telemetry = session.host.telemetry;
    media.config.drop_fraction = drop_fraction_from_environment();
    media.config.drop_rng = now_micros() ^ kDropSeedMix;
    media.config.drop_burst = drop_burst_from_environment();
    auto udp = start_udp_rx(std::move(media));
    if (!udp) return fail(std::move(udp.error()));
    session.udp_rx_ = std::move(*udp);

    return session;
}

}  // namespace vesko
