#include "client/src/host/session.h"

#include "client/src/host/audio.h"
#include "client/src/host/clipboard.h"
#include "client/src/host/cursor.h"
#include "client/src/host/pipeline.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <variant>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "client/src/host/host_service.h"
#include "client/src/host/udp.h"
#include "client/src/logs.h"
#include "core/base/siphash.h"
#include "core/base/thread.h"
#include "core/config/host_password.h"
#include "core/protocol/messages.h"

namespace vesko {

namespace {

constexpr uint32_t kMinFps = 10;
constexpr uint32_t kMinKbps = 2000;

std::string ipv4_text(uint32_t ipv4) {
    return fmt::format("{}.{}.{}.{}", ipv4 >> 24, (ipv4 >> 16) & 0xFF, (ipv4 >> 8) & 0xFF, ipv4 & 0xFF);
}

uint16_t saturate_u16(uint32_t v) { return static_cast<uint16_t>(std::min<uint32_t>(v, 0xFFFF)); }

// Receives exactly out.size() bytes before deadline_us (process clock). The deadline is
// for the whole frame, so a peer that trickles bytes cannot keep its handshake open.
Status recv_before(int fd, std::span<uint8_t> out, uint64_t deadline_us) {
    size_t got = 0;
    while (got < out.size()) {
        const uint64_t now = now_micros();
        if (now >= deadline_us) return fail("waiting for Hello", ErrorKind::TimedOut);
        const uint64_t left_ms = (deadline_us - now + 999) / 1000;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<uint64_t>(left_ms, 60'000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno());
        }
        if (ready == 0) continue;
        const ssize_t n = ::recv(fd, out.data() + got, out.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return fail(Error::from_errno());
        }
        if (n == 0) return fail(std::string(kFailedToFill), ErrorKind::UnexpectedEof);
        got += static_cast<size_t>(n);
    }
    return {};
}

// The first frame, whole, within timeout_us of now.
Result<Frame> read_first_frame(int fd, uint64_t timeout_us) {
    const uint64_t deadline = now_micros() + timeout_us;
    std::array<uint8_t, 4> len_bytes{};
    if (auto s = recv_before(fd, len_bytes, deadline); !s) return fail(std::move(s.error()));
    const uint32_t len = static_cast<uint32_t>(len_bytes[0]) | static_cast<uint32_t>(len_bytes[1]) << 8 |
                         static_cast<uint32_t>(len_bytes[2]) << 16 | static_cast<uint32_t>(len_bytes[3]) << 24;
    if (len == 0 || len > kMaxFrameLength) return fail(std::string(kBadMessageLength), ErrorKind::InvalidData);
    Bytes buf(len, 0);
    if (auto s = recv_before(fd, buf, deadline); !s) return fail(std::move(s.error()));
    Frame frame;
    frame.type = buf[0];
    frame.payload.assign(buf.begin() + 1, buf.end());
    return frame;
}

struct Peer {
    uint32_t ipv4 = 0;  // host byte order
    sockaddr_in address{};
};

std::optional<Peer> read_peer(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
    if (ss.ss_family != AF_INET) return std::nullopt;
    Peer peer;
    std::memcpy(&peer.address, &ss, sizeof peer.address);
    peer.ipv4 = ntohl(peer.address.sin_addr.s_addr);
    return peer;
}

SipKey token_key() {
    static const SipKey key = next_thread_keys();
    return key;
}

// The end of every session that got as far as being current: its reason, its teardown and
// its removal from the host.
void finish_session(HostShared& shared, const std::shared_ptr<HostSession>& session) {
    auto reason = session->control->take_end_reason();
    end_session(*session, reason ? *reason : default_end_reason(), kEndCodeNone);
    clear_session(shared, session);
}

void start_worker(std::string_view name, std::function<void()> body) {
    auto thread = spawn_thread(name, ThreadPriority::Normal, std::move(body));
    if (thread) thread->detach();
    // A worker that cannot start leaves the session running without it.
}

// Executes one control message. Input goes to the injector the session holds now; input
// that races the session's end is let go again, so no key stays down on the host.
void dispatch(HostSession& session, uint8_t type, ByteView payload) {
    auto message = decode_viewer_message(type, payload);
    if (!message) return;
    SessionControl& control = *session.control;
    auto with_injector = [&session](auto&& inject) {
        auto injector = session.injector();
        if (!injector) return;
        inject(*injector);
        if (session.ended.load()) injector->release_held_keys();
    };
    std::visit(
        [&](auto&& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, KeyEvent>) {
                with_injector([&](InputInjector& in) { in.inject_key(m.scancode, m.down()); });
            } else if constexpr (std::is_same_v<M, MouseButton>) {
                with_injector([&](InputInjector& in) { in.inject_button(m.button, m.down(), m.no_move(), m.x, m.y); });
            } else if constexpr (std::is_same_v<M, MouseWheel>) {
                with_injector([&](InputInjector& in) { in.inject_wheel(m.horizontal, m.vertical); });
            } else if constexpr (std::is_same_v<M, KeyframeRequest>) {
                control.on_keyframe_request();
            } else if constexpr (std::is_same_v<M, ReleaseAll>) {
                if (auto injector = session.injector()) injector->release_held_keys();
            } else if constexpr (std::is_same_v<M, ClipboardText>) {
                if (auto clipboard = session.clipboard()) clipboard->queue_peer_text(std::move(m.text));
            } else if constexpr (std::is_same_v<M, Visibility>) {
                control.viewer_minimized.store(!m.visible);
            } else if constexpr (std::is_same_v<M, Viewport>) {
                control.set_viewport(m.width, m.height);
            }
        },
        *message);
}

}  // namespace

std::string default_end_reason() { return "connection closed"; }

// ---- SessionControl

SessionControl::SessionControl(Socket socket, Params params, TimeSource& time)
    : fps(params.fps),
      bitrate_kbps(params.start_bitrate_kbps),
      max_bitrate_kbps(params.max_bitrate_kbps),
      telemetry(params.telemetry),
      time_(time),
      socket_(std::move(socket)),
      viewport_(params.viewport.value_or(ViewportState{})) {}

Status SessionControl::send_control_message(uint8_t type, ByteView payload) {
    auto frame = build_frame(type, payload);
    if (!frame) return fail(std::move(frame.error()));
    std::lock_guard lock(socket_mutex_);
    if (shut_down_) return fail(Error::from_os(EPIPE));
    return send_all(socket_.fd(), *frame);
}

Status SessionControl::send_marking_started(uint8_t type, ByteView payload, std::atomic<bool>& started) {
    auto frame = build_frame(type, payload);
    if (!frame) return fail(std::move(frame.error()));
    std::lock_guard lock(socket_mutex_);
    if (shut_down_) return fail(Error::from_os(EPIPE));
    auto sent = send_all(socket_.fd(), *frame);
    // Part of HelloAck may have gone out even when the write failed; a SessionEnd after it
    // does no harm.
    started.store(true);
    return sent;
}

void SessionControl::finish_connection(uint8_t end_code, const std::atomic<bool>& started) {
    Bytes end_frame;
    if (end_code != kEndCodeNone) {
        if (auto f = build_frame(msg_type::kSessionEnd, encode(SessionEnd{end_code}))) end_frame = std::move(*f);
    }
    const auto lock = lock_socket_to_finish();
    if (!shut_down_ && started.load() && !end_frame.empty()) (void)send_all(socket_.fd(), end_frame);
    socket_.shutdown_both();
    shut_down_ = true;
}

void SessionControl::shutdown_connection() {
    const auto lock = lock_socket_to_finish();
    socket_.shutdown_both();
    shut_down_ = true;
}

std::unique_lock<std::timed_mutex> SessionControl::lock_socket_to_finish() {
    std::unique_lock lock(socket_mutex_, std::defer_lock);
    if (lock.try_lock_for(kStuckWriteWait)) return lock;
    // The descriptor stays open as long as this record, so shutting it down without the
    // mutex is safe; the stuck write fails and lets the mutex go.
    socket_.shutdown_both();
    lock.lock();
    shut_down_ = true;
    return lock;
}

void SessionControl::store_end_reason(std::string reason) {
    std::lock_guard lock(end_reason_mutex_);
    end_reason_ = std::move(reason);
}

std::optional<std::string> SessionControl::take_end_reason() {
    std::lock_guard lock(end_reason_mutex_);
    return std::exchange(end_reason_, std::nullopt);
}

ViewportState SessionControl::viewport() const {
    std::lock_guard lock(viewport_mutex_);
    return viewport_;
}

void SessionControl::set_viewport(uint32_t w, uint32_t h) {
    {
        std::lock_guard lock(viewport_mutex_);
        viewport_ = ViewportState{true, w, h};
    }
    resize_pending.store(true);
}

void SessionControl::on_keyframe_request() {
    // 0 means "none yet", so a request at time 0 is stored as 1.
    const uint64_t now = std::max<uint64_t>(time_.now_us(), 1);
    uint64_t last = last_keyframe_request_us.load();
    for (;;) {
        const uint64_t since = now > last ? now - last : 0;
        if (last != 0 && since < kKeyframeIntervalUs) return;
        // Two threads may ask at once (the session thread and "host-udp-rx"); only one wins.
        if (last_keyframe_request_us.compare_exchange_weak(last, now)) break;
    }
    keyframe_wanted.store(true);
}

// ---- Handshake guards

bool PasswordThrottle::lapsed(const Record& record, uint64_t now_us) {
    return now_us >= record.last_wrong_us && now_us - record.last_wrong_us >= kLapseUs;
}

uint64_t PasswordThrottle::delay_us(uint32_t ipv4, uint64_t now_us) {
    std::lock_guard lock(mutex_);
    const auto it = records_.find(ipv4);
    if (it == records_.end() || lapsed(it->second, now_us) || it->second.wrong <= kFreeAttempts) return 0;
    const uint32_t doublings = std::min<uint32_t>(it->second.wrong - kFreeAttempts - 1, 5);
    return std::min(kFirstDelayUs << doublings, kMaxDelayUs);
}

void PasswordThrottle::record_wrong(uint32_t ipv4, uint64_t now_us) {
    std::lock_guard lock(mutex_);
    std::erase_if(records_, [&](const auto& entry) { return entry.first != ipv4 && lapsed(entry.second, now_us); });
    Record& record = records_[ipv4];
    if (record.wrong != 0 && lapsed(record, now_us)) record.wrong = 0;
    if (record.wrong < std::numeric_limits<uint32_t>::max()) ++record.wrong;
    record.last_wrong_us = now_us;
}

void HandshakeLimiter::Slot::release() {
    if (!limiter_) return;
    {
        std::lock_guard lock(limiter_->mutex_);
        --limiter_->total_;
        const auto it = limiter_->per_address_.find(ipv4_);
        if (it != limiter_->per_address_.end() && --it->second == 0) limiter_->per_address_.erase(it);
    }
    limiter_.reset();
}

std::optional<HandshakeLimiter::Slot> HandshakeLimiter::try_acquire(const std::shared_ptr<HandshakeLimiter>& limiter,
                                                                    uint32_t ipv4) {
    std::lock_guard lock(limiter->mutex_);
    if (limiter->total_ >= kMaxTotal) return std::nullopt;
    uint32_t& from_address = limiter->per_address_[ipv4];
    if (from_address >= kMaxPerAddress) return std::nullopt;
    ++from_address;
    ++limiter->total_;
    return Slot(limiter, ipv4);
}

uint32_t HandshakeLimiter::in_progress() const {
    std::lock_guard lock(mutex_);
    return total_;
}

// ---- HostSession

HostSession::HostSession(std::shared_ptr<SessionControl> control_, std::shared_ptr<UdpTransport> udp_,
                         uint32_t session_id_, std::shared_ptr<std::mutex> stream_target_mutex)
    : control(std::move(control_)),
      udp(std::move(udp_)),
      session_id(session_id_),
      stream_target_mutex_(std::move(stream_target_mutex)) {}

// end_session sets ended before it takes each item out under its mutex, so an item given
// under that mutex while ended is still clear is always taken out by end_session.
bool HostSession::adopt_injector(std::shared_ptr<InputInjector> injector) {
    {
        std::lock_guard lock(injector_mutex_);
        if (!ended.load()) {
            injector_ = std::move(injector);
            return true;
        }
    }
    if (injector) injector->release_held_keys();
    return false;
}

bool HostSession::adopt_clipboard(std::shared_ptr<SessionClipboard> clipboard) {
    {
        std::lock_guard lock(clipboard_mutex_);
        if (!ended.load()) {
            clipboard_ = std::move(clipboard);
            return true;
        }
    }
    if (clipboard) clipboard->close_clipboard_window();
    return false;
}

bool HostSession::install_stream_target(uint32_t peer_ipv4) {
    auto injector = this->injector();
    StreamCallbacks callbacks;
    callbacks.absolute_move = [injector](uint16_t x, uint16_t y) {
        if (injector) injector->inject_absolute_move(x, y);
    };
    callbacks.relative_move = [injector](int16_t dx, int16_t dy) {
        if (injector) injector->inject_relative_move(dx, dy);
    };
    callbacks.keyframe_request = [control = control] { control->on_keyframe_request(); };
    std::lock_guard lock(*stream_target_mutex_);
    if (ended.load()) return false;
    vesko::install_stream_target(*udp, session_id, peer_ipv4, control->telemetry, std::move(callbacks));
    return true;
}

Status HostSession::send_hello_ack(ByteView payload) {
    return control->send_marking_started(msg_type::kHelloAck, payload, started);
}

std::shared_ptr<InputInjector> HostSession::injector() {
    std::lock_guard lock(injector_mutex_);
    return injector_;
}

std::shared_ptr<SessionClipboard> HostSession::clipboard() {
    std::lock_guard lock(clipboard_mutex_);
    return clipboard_;
}

void end_session(HostSession& session, std::string_view reason, uint8_t code) {
    if (session.ended.exchange(true)) return;
    session.control->stop.store(true);
    if (session.udp) {
        std::lock_guard lock(*session.stream_target_mutex_);
        clear_stream_target(*session.udp, session.session_id);
    }
    std::shared_ptr<InputInjector> injector;
    {
        std::lock_guard lock(session.injector_mutex_);
        injector = std::move(session.injector_);
    }
    if (injector) injector->release_held_keys();
    std::shared_ptr<SessionClipboard> clipboard;
    {
        std::lock_guard lock(session.clipboard_mutex_);
        clipboard = std::move(session.clipboard_);
    }
    if (clipboard) clipboard->close_clipboard_window();
    session.control->finish_connection(code, session.started);
    if (session.started.load()) log_line(fmt::format("session ended ({})", reason));
}

Status send_reject(int fd, uint8_t status) {
    auto frame = build_frame(msg_type::kHelloAck, encode(HelloReject{status}));
    if (!frame) return fail(std::move(frame.error()));
    return send_all(fd, *frame);
}

uint32_t clamp_fps(uint32_t fps, uint32_t max_fps) { return std::min(std::max(fps, kMinFps), max_fps); }
uint32_t clamp_kbps(uint32_t kbps, uint32_t max_kbps) { return std::min(std::max(kbps, kMinKbps), max_kbps); }

uint32_t draw_session_token(uint64_t now_us) {
    std::array<uint8_t, 8> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(now_us >> (8 * i));
    const auto token = static_cast<uint32_t>(siphash13(token_key(), bytes));
    return token <= 1 ? 1 : token;
}

namespace {

// The session side of clipboard sync.
class ClipboardWorker final : public SessionClipboard {
public:
    explicit ClipboardWorker(std::shared_ptr<ClipboardShared> shared) : shared_(std::move(shared)) {}
    void queue_peer_text(std::string text) override { shared_->queue_peer_text(std::move(text)); }
    void close_clipboard_window() override { shared_->close_clipboard_window(); }

private:
    std::shared_ptr<ClipboardShared> shared_;
};

void run_cursor_worker(std::shared_ptr<SessionControl> control) {
    auto source = open_cursor_source({});
    if (!source) {
        // No cursor shapes without an X display: the viewer keeps its own arrow.
        log_line(fmt::format("cursor shapes unavailable: {:#}", source.error()));
        return;
    }
    CursorSessionLink link;
    link.stopped = [control] { return control->stop.load(); };
    link.video_scale = [control] { return control->video_scale.load(); };
    link.send = [control](uint8_t type, const Bytes& payload) { (void)control->send_control_message(type, payload); };
    cursor_poll_loop(**source, link);
}

void run_audio_worker(std::shared_ptr<SessionControl> control, std::shared_ptr<UdpTransport> transport,
                      uint32_t token) {
    AudioSessionLink link;
    link.stopped = [control] { return control->stop.load(); };
    link.queue = [transport, token](Bytes datagram) { queue_datagram(*transport, std::move(datagram), token); };
    link.seq = &transport->audio_seq;
    link.token = token;
    loopback_capture_loop(link);
}

std::shared_ptr<SessionClipboard> start_clipboard_worker(std::shared_ptr<SessionControl> control) {
    auto shared = start_clipboard_sync([control](std::string_view text) {
        if (auto payload = encode(ClipboardText{std::string(text)})) {
            (void)control->send_control_message(msg_type::kClipboardText, *payload);
        }
    });
    return std::make_shared<ClipboardWorker>(std::move(shared));
}

}  // namespace

SessionWorkers default_session_workers() {
    SessionWorkers workers;
    workers.displays = [] { return enumerate_displays(); };
    workers.open_injector = [](const HostDisplay& display) { return InputInjector::open(display); };
    workers.video = video_thread_entry;
    workers.cursor = run_cursor_worker;
    workers.audio = run_audio_worker;
    workers.clipboard = start_clipboard_worker;
    return workers;
}

// ---- The session thread

void host_session_main(std::shared_ptr<HostShared> shared, Socket connection, HandshakeLimiter::Slot slot) {
    const auto peer = read_peer(connection.fd());
    if (!peer) return;
    const int on = 1;
    ::setsockopt(connection.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    log_line(fmt::format("TCP connection from {}", endpoint_text(peer->address)));

    Socket read_handle(::fcntl(connection.fd(), F_DUPFD_CLOEXEC, 0));
    if (!read_handle) return;

    auto first = read_first_frame(read_handle.fd(), shared->hello_timeout_us);
    if (!first || first->type != msg_type::kHello) return;
    auto decoded = decode_hello(first->payload);
    if (!decoded) {
        if (decoded.error().action == HelloRefusal::Action::RejectVersion) {
            log_line(fmt::format("client protocol v{}, host v{}: rejected", decoded.error().version, kProtocolVersion));
            (void)send_reject(read_handle.fd(), kStatusVersionMismatch);
        }
        return;
    }
    const Hello hello = std::move(*decoded);

    TimeSource& time = *shared->time;
    if (const uint64_t wait = shared->throttle.delay_us(peer->ipv4, time.now_us()); wait > 0) time.sleep_us(wait);
    if (!check_password(*shared, hello.password)) {
        shared->throttle.record_wrong(peer->ipv4, time.now_us());
        log_line(fmt::format("wrong password from {}", ipv4_text(peer->ipv4)));
        (void)send_reject(read_handle.fd(), kStatusWrongPassword);
        return;
    }
    slot.release();

    const uint32_t fps = clamp_fps(hello.fps, shared->max_fps);
    const uint32_t kbps = clamp_kbps(hello.kbps, shared->max_kbps);

    const auto displays = shared->workers.displays ? shared->workers.displays() : std::vector<HostDisplay>{};
    const auto display = pick_display(displays, hello.display_id);
    if (!display) {
        log_line("no display to capture");
        (void)send_reject(read_handle.fd(), kStatusStartFailed);
        return;
    }

    const uint32_t token = draw_session_token(now_micros());
    const bool telemetry = (hello.flags & kFlagTelemetry) != 0;
    const uint32_t start_kbps = telemetry ? std::min(kbps, kTelemetryStartKbpsCap) : kbps;

    SessionControl::Params params;
    params.fps = fps;
    params.max_bitrate_kbps = kbps;
    params.start_bitrate_kbps = start_kbps;
    params.telemetry = telemetry;
    if (hello.viewport) params.viewport = ViewportState{true, hello.viewport->width, hello.viewport->height};
    auto control = std::make_shared<SessionControl>(std::move(connection), params, time);
    auto session = std::make_shared<HostSession>(control, shared->udp, token, shared->stream_target_mutex);
    set_current_session(*shared, session);
    // Hosting switched off while this viewer was still in its handshake: the switch ended
    // the sessions it could see, and this one must not outlive it.
    if (!shared->enabled->load()) {
        end_session(*session, kReasonDisconnectedOnHost, kEndCodeDisconnectedOnHost);
        clear_session(*shared, session);
        return;
    }

    // From here on a newer session may replace this one at any moment; each step that
    // would reach the desktop, the transport or the viewer first checks that it has not.
    if (shared->workers.open_injector) {
        auto injector = shared->workers.open_injector(*display);
        if (injector) {
            session->adopt_injector(std::move(*injector));
        } else {
            log_line(fmt::format("input injection unavailable: {:#}", injector.error()));
        }
    }
    if (!session->install_stream_target(peer->ipv4)) return finish_session(*shared, session);

    auto [reply_tx, reply_rx] = make_channel<Result<PipelineReady>>();
    if (shared->workers.video) {
        auto inputs = std::make_shared<PipelineInputs>();
        inputs->control = control;
        inputs->transport = shared->udp;
        inputs->display = clone_host_display(*display);
        inputs->requested_width = hello.width;
        inputs->requested_height = hello.height;
        inputs->hevc = hello.codec == kCodecHevc;
        inputs->session_id = token;
        inputs->reply = std::move(reply_tx);
        auto video = spawn_thread("host-video", ThreadPriority::Highest,
                                  [body = shared->workers.video, inputs] { body(std::move(*inputs)); });
        if (video) video->detach();
    } else {
        reply_tx = {};
    }
    auto answer = reply_rx.recv();
    Result<PipelineReady> ready = fail("video thread died");
    if (answer) ready = std::move(*answer);
    if (!ready) {
        log_line(fmt::format("failed to start: {:#}", ready.error()));
        (void)send_reject(read_handle.fd(), kStatusStartFailed);
        end_session(*session, kReasonStartFailed, kEndCodeNone);
        clear_session(*shared, session);
        return;
    }
    if (session->ended.load()) return finish_session(*shared, session);

    HelloAck ack;
    ack.token = token;
    ack.udp_port = shared->udp ? shared->udp->udp_port : 0;
    ack.width = saturate_u16(ready->width);
    ack.height = saturate_u16(ready->height);
    ack.fps = saturate_u16(fps);
    ack.kbps = kbps;
    ack.codec = ready->hevc ? kCodecHevc : kCodecH264;
    ack.flags = hello.flags & kHelloAckFlagsMask;
    ack.display_id = display->id;
    ack.displays = to_display_infos(displays);
    ack.host_name = shared->name;
    ack.os = kHostKindWindows;
    (void)session->send_hello_ack(encode(ack));  // a broken connection ends the read loop below

    if (telemetry && !session->ended.load()) {
        StreamTargets targets;
        targets.reason = StreamTargets::kReasonStart;
        targets.fps = saturate_u16(fps);
        targets.kbps = start_kbps;
        targets.revision = 1;
        (void)control->send_control_message(msg_type::kStreamTargets, encode(targets));
    }

    if (!session->ended.load()) {
        log_line(fmt::format("session started for {}: {} {}x{}@{} {} kbps {} via {} on {} audio={} clipboard={}",
                             ipv4_text(peer->ipv4), display->name, ready->width, ready->height, fps, kbps,
                             ready->hevc ? "HEVC" : "H.264", ready->encoder_name, ready->adapter_name,
                             (hello.flags & kFlagAudio) != 0, (hello.flags & kFlagClipboard) != 0));
        emit_host_status(
            *shared, fmt::format("{} · {}×{} · {}", ipv4_text(peer->ipv4), ready->width, ready->height, display->name));
    }

    if (!session->ended.load()) {
        const auto& workers = shared->workers;
        if (workers.cursor) start_worker("host-cursor", [body = workers.cursor, control] { body(control); });
        if ((hello.flags & kFlagAudio) != 0 && workers.audio) {
            start_worker("host-audio",
                         [body = workers.audio, control, udp = shared->udp, token] { body(control, udp, token); });
        }
        if ((hello.flags & kFlagClipboard) != 0 && workers.clipboard) {
            session->adopt_clipboard(workers.clipboard(control));
        }
    }

    for (;;) {
        auto frame = read_msg(read_handle.fd());
        if (!frame) break;
        dispatch(*session, frame->type, frame->payload);
    }
    finish_session(*shared, session);
}

}  // namespace vesko
