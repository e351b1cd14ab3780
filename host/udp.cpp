#include "host/udp.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "core/base/clock.h"
#include "core/log/logs.h"
#include "host/udp_tuning.h"

namespace vesko {

namespace {

template <class T>
void push_bounded(std::deque<T>& queue, T value, size_t limit) {
    while (queue.size() >= limit) queue.pop_front();
    queue.push_back(std::move(value));
}

bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Asks for buffer_bytes with the forcing option (allowed past the system limit
// with CAP_NET_ADMIN), else with the ordinary one, which the kernel caps.
// Returns the usable size the kernel reports (it books twice what it grants).
int set_buffer_size(int fd, int force_option, int option, int buffer_bytes) {
    if (::setsockopt(fd, SOL_SOCKET, force_option, &buffer_bytes, sizeof buffer_bytes) != 0) {
        ::setsockopt(fd, SOL_SOCKET, option, &buffer_bytes, sizeof buffer_bytes);
    }
    int obtained = 0;
    socklen_t len = sizeof obtained;
    if (::getsockopt(fd, SOL_SOCKET, option, &obtained, &len) != 0) return 0;
    return obtained / 2;
}

uint16_t bound_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

}  // namespace

void SocketDatagramOut::send_to(const sockaddr_in& to, ByteView datagram) {
    [[maybe_unused]] const ssize_t sent = ::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                                                   reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// ---- The socket and the threads

Result<Socket> open_host_media_socket(uint16_t udp_port) {
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!s) return fail(Error::from_errno());
    const int on = 1;
    ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const int send_bytes = set_buffer_size(s.fd(), SO_SNDBUFFORCE, SO_SNDBUF, kMediaSendBufferBytes);
    const int receive_bytes = set_buffer_size(s.fd(), SO_RCVBUFFORCE, SO_RCVBUF, kMediaReceiveBufferBytes);
    const int tos = kMediaTypeOfService;
    ::setsockopt(s.fd(), IPPROTO_IP, IP_TOS, &tos, sizeof tos);

    if (!bind_any_ipv4(s.fd(), udp_port)) {
        return fail_os(fmt::format("UDP 端口 {} 已被占用", udp_port));
    }
    log_line(fmt::format("UDP {} buffers: send {} KiB, receive {} KiB", bound_port(s.fd()), send_bytes / 1024,
                         receive_bytes / 1024));
    return s;
}

RunningUdpTransport& RunningUdpTransport::operator=(RunningUdpTransport&& other) noexcept {
    if (this != &other) {
        stop();
        transport_ = std::move(other.transport_);
        rx_ = std::move(other.rx_);
        tx_ = std::move(other.tx_);
    }
    return *this;
}

void RunningUdpTransport::stop() {
    if (!rx_.joinable() && !tx_.joinable()) return;
    transport_->stop_loops();
    rx_.join();
    tx_.join();
}

void RunningUdpTransport::detach() {
    rx_.detach();
    tx_.detach();
}

Result<RunningUdpTransport> start_udp_transport(uint16_t udp_port, const ThreadSpawner& spawn) {
    auto socket = open_host_media_socket(udp_port);
    if (!socket) return fail(std::move(socket.error()));
    const uint16_t port = bound_port(socket->fd());
    RunningUdpTransport running;
    running.transport_ = std::make_shared<UdpTransport>(std::move(*socket), port);

    const auto transport = running.transport_;
    auto rx = spawn("host-udp-rx", ThreadPriority::Normal, [transport] { host_udp_receive_loop(transport); });
    if (!rx) return fail(std::move(rx.error()));  // dropping running closes the socket
    running.rx_ = std::move(*rx);
    auto tx = spawn("host-udp-tx", ThreadPriority::Highest, [transport] { host_udp_send_loop(transport); });
    if (!tx) return fail(std::move(tx.error()));  // dropping running stops "host-udp-rx" first
    running.tx_ = std::move(*tx);
    return running;
}

void host_udp_receive_loop(std::shared_ptr<UdpTransport> transport) {
    UdpTransport& t = *transport;
    SocketDatagramOut out(t.socket.fd());
    uint8_t buf[kDatagramBufferBytes];
    while (!t.stopping()) {
        auto got = recv_datagram(t.socket.fd(), buf);
        if (!got) continue;
        const uint64_t recv_us = now_micros();
        if (!got->from_ipv4()) continue;
        t.handle_datagram(ByteView(buf, got->size), got->ipv4(), recv_us, out);
    }
}

void host_udp_send_loop(std::shared_ptr<UdpTransport> transport) {
    // spawn_thread has raised the priority already where the system allows it.
    SocketDatagramOut out(transport->socket.fd());
    UdpSender sender(*transport, system_sender_clock(), out);
    while (!transport->stopping()) sender.run_once();
}

// ---- The target and the queues

UdpTransport::UdpTransport(Socket media_socket, uint16_t port)
    : socket(std::move(media_socket)), udp_port(port), pacing_mbps(kPacingMbps) {}

void UdpTransport::signal_work_locked() {
    queue_.work = true;
    wake_word_.fetch_add(1);
}

void UdpTransport::wake_after_signal() { wake_word_waiter(wake_word_); }

void UdpTransport::install_stream_target(uint32_t session_id, uint32_t peer_ipv4, bool telemetry,
                                         StreamCallbacks callbacks) {
    std::shared_ptr<const StreamCallbacks> old;  // released outside the lock
    {
        std::unique_lock lock(target_lock_);
        old = std::exchange(target_.callbacks, std::make_shared<const StreamCallbacks>(std::move(callbacks)));
        target_.endpoint.reset();
        target_.session_id = session_id;
        target_.last_mouse_seq = 0;
        target_.active = true;
        target_.peer_ipv4 = peer_ipv4;
        target_.telemetry = telemetry;
    }
    reset_sender_queues();
}

bool UdpTransport::clear_stream_target(uint32_t session_id) {
    std::shared_ptr<const StreamCallbacks> old;
    {
        std::unique_lock lock(target_lock_);
        if (target_.session_id != session_id) return false;
        old = std::move(target_.callbacks);
        target_ = StreamTarget{};
    }
    reset_sender_queues();
    return true;
}

uint32_t UdpTransport::target_session_id() const {
    std::shared_lock lock(target_lock_);
    return target_.session_id;
}

void UdpTransport::reset_sender_queues() {
    {
        std::lock_guard lock(reports_mutex_);
        reports_.clear();
    }
    SenderQueue dropped;  // freed outside the lock
    {
        std::lock_guard lock(queue_mutex_);
        dropped.nacks.swap(queue_.nacks);
        dropped.datagrams.swap(queue_.datagrams);
        dropped.frames.swap(queue_.frames);
        ++queue_.generation;
        signal_work_locked();
    }
    wake_after_signal();
}

void UdpTransport::wake_sender() {
    {
        std::lock_guard lock(queue_mutex_);
        signal_work_locked();
    }
    wake_after_signal();
}

void UdpTransport::stop_loops() {
    quit_.store(true);
    socket.shutdown_both();
    wake_sender();
}

void UdpTransport::queue_encoded_frame(uint32_t session_id, EncodedFrame frame) {
    QueuedFrame dropped;
    {
        std::lock_guard lock(queue_mutex_);
        if (queue_.frames.size() >= kMaxQueuedFrames) {
            dropped = std::move(queue_.frames.front());
            queue_.frames.pop_front();
        }
        queue_.frames.push_back(QueuedFrame{std::move(frame), session_id});
        signal_work_locked();
    }
    wake_after_signal();
}

FrameSink transport_frame_sink(std::shared_ptr<UdpTransport> transport, uint32_t session_id) {
    return [transport = std::move(transport), session_id](EncodedFrame frame) {
        transport->queue_encoded_frame(session_id, std::move(frame));
    };
}

void UdpTransport::queue_datagram(Bytes datagram, uint32_t session_id) {
    {
        std::lock_guard lock(queue_mutex_);
        push_bounded(queue_.datagrams, QueuedDatagram{std::move(datagram), session_id}, kMaxQueuedDatagrams);
        signal_work_locked();
    }
    wake_after_signal();
}

void UdpTransport::queue_nack(uint32_t token, Nack nack) {
    {
        std::lock_guard lock(queue_mutex_);
        push_bounded(queue_.nacks, QueuedNack{std::move(nack.indices), nack.frame_id, token}, kMaxQueuedNacks);
        signal_work_locked();
    }
    wake_after_signal();
}

SenderQueueSizes UdpTransport::queued_sizes() {
    std::lock_guard lock(queue_mutex_);
    return {queue_.nacks.size(), queue_.datagrams.size(), queue_.frames.size()};
}

void UdpTransport::keep_viewer_report(const ViewerReportSample& sample) {
    std::lock_guard lock(reports_mutex_);
    push_bounded(reports_, sample, kReportsKept);
}

std::vector<ViewerReportSample> UdpTransport::take_viewer_reports() {
    std::lock_guard lock(reports_mutex_);
    std::vector<ViewerReportSample> out(reports_.begin(), reports_.end());
    reports_.clear();
    return out;
}

// ---- "host-udp-rx"

// Whether the datagram belongs to the current session: its token, from the
// control connection's address (any port).
std::optional<UdpTransport::AcceptedDatagram> UdpTransport::accept_for_target(uint32_t token,
                                                                              const sockaddr_in& from) const {
    std::shared_lock lock(target_lock_);
    if (target_.session_id == 0 || token != target_.session_id || !target_.active) return std::nullopt;
    if (ntohl(from.sin_addr.s_addr) != target_.peer_ipv4) return std::nullopt;
    return AcceptedDatagram{target_.callbacks, target_.telemetry};
}

void UdpTransport::on_receiver_hello(uint32_t token, const sockaddr_in& from, const AcceptedDatagram& accepted) {
    bool changed = false;
    {
        std::unique_lock lock(target_lock_);
        // A new session may have been installed since the datagram was
        // accepted; its endpoint is its own viewer's to set.
        if (target_.session_id != token) return;
        if (!target_.endpoint || !same_endpoint(*target_.endpoint, from)) {
            target_.endpoint = from;
            changed = true;
        }
    }
    if (changed) {
        log_line(fmt::format("client UDP endpoint {}", endpoint_text(from)));
        if (accepted.callbacks && accepted.callbacks->keyframe_request) accepted.callbacks->keyframe_request();
    }
    wake_sender();
}

void UdpTransport::on_mouse_move(uint32_t token, const MouseMove& move, const AcceptedDatagram& accepted) {
    {
        std::unique_lock lock(target_lock_);
        if (target_.session_id != token) return;
        if (!mouse_seq_is_newer(move.seq, target_.last_mouse_seq)) return;  // old or repeated
        target_.last_mouse_seq = move.seq;
    }
    if (accepted.callbacks && accepted.callbacks->absolute_move) accepted.callbacks->absolute_move(move.x, move.y);
}

namespace {

void on_ping(uint32_t token, const Ping& ping, const sockaddr_in& from, uint64_t recv_us, bool telemetry,
             DatagramOut& out) {
    Pong pong;
    pong.echo = ping.viewer_time_us;
    if (telemetry) pong.host_recv_us = recv_us;
    pong.host_send_us = now_micros();
    out.send_to(from, encode_pong(token, pong));
}

ViewerReportSample report_sample(uint32_t token, const StatsReport& report) {
    return {token,
            report.seq,
            report.rtt_min,
            report.rtt_p95,
            report.dropped_net,
            report.fragments_expected,
            report.fragments_lost};
}

}  // namespace

void UdpTransport::handle_datagram(ByteView datagram, const sockaddr_in& from, uint64_t recv_us, DatagramOut& out) {
    if (from.sin_family != AF_INET) return;
    const auto header = read_datagram_header(datagram);
    if (!header) return;
    const auto accepted = accept_for_target(header->token, from);
    if (!accepted) return;
    const uint32_t token = header->token;

    switch (header->kind) {
        case kKindReceiverHello:
            if (decode_receiver_hello(datagram)) on_receiver_hello(token, from, *accepted);
            break;
        case kKindMouseMove:
            if (auto move = decode_mouse_move(datagram)) on_mouse_move(token, *move, *accepted);
            break;
        case kKindNack:
            if (auto nack = decode_nack(datagram)) queue_nack(token, std::move(*nack));
            break;
        case kKindPing:
            if (auto ping = decode_ping(datagram)) on_ping(token, *ping, from, recv_us, accepted->telemetry, out);
            break;
        case kKindMouseDelta:
            if (auto delta = decode_mouse_delta(datagram)) {
                if (accepted->callbacks && accepted->callbacks->relative_move) {
                    accepted->callbacks->relative_move(delta->dx, delta->dy);
                }
            }
            break;
        case kKindStatsReport:
            if (!accepted->telemetry) break;
            if (auto report = decode_stats_report(datagram)) keep_viewer_report(report_sample(token, *report));
            break;
        default: break;  // the host's own kinds and anything unknown
    }
}

// ---- "host-udp-tx"

UdpSender::UdpSender(UdpTransport& transport, SenderClock& clock, DatagramOut& out)
    : transport_(transport),
      clock_(clock),
      out_(out),
      scratch_(writer_with_capacity(kMaxVideoFragmentBytes)),
      rate_mbps_(kPacingMbps) {
    history_.reserve(kSentFramesKept + 1);
}

UdpSender::TargetView UdpSender::read_target() const {
    std::shared_lock lock(transport_.target_lock_);
    return {transport_.target_.endpoint, transport_.target_.session_id};
}

void UdpSender::read_rate() { rate_mbps_ = std::max<uint64_t>(transport_.pacing_mbps.load(), 1); }

void UdpSender::forget_history() {
    history_.clear();
    last_frame_id_ = 0;
    last_send_us_.reset();
    pacer_.reset();
}

void UdpSender::run_once() {
    std::unique_lock lock(transport_.queue_mutex_);
    SenderQueue& q = transport_.queue_;
    if (q.generation != seen_generation_) {
        seen_generation_ = q.generation;
        forget_history();
    }
    if (!q.nacks.empty() || !q.datagrams.empty()) {
        lock.unlock();
        read_rate();
        resend_requested();
    } else if (!q.frames.empty()) {
        QueuedFrame queued = std::move(q.frames.front());
        q.frames.pop_front();
        lock.unlock();
        read_rate();
        const TargetView target = read_target();
        // Frames made before the viewer's ReceiverHello are lost here; the
        // ReceiverHello asks for a keyframe.
        if (target.session_id != 0 && target.endpoint && queued.session_id == target.session_id) {
            send_frame(std::move(queued), *target.endpoint);
        }
    } else {
        uint64_t wait_us = kIdleWaitUs;
        if (last_frame_id_ != 0 && last_send_us_) {
            const uint64_t now = clock_.now_us();
            const uint64_t since = now > *last_send_us_ ? now - *last_send_us_ : 0;
            wait_us = std::max(kNoticeIntervalUs - std::min(since, kNoticeIntervalUs), kMinIdleWaitUs);
        }
        if (!q.work) {
            const uint32_t seen = transport_.wake_word_.load();
            lock.unlock();
            clock_.wait_for_word_change(transport_.wake_word_, seen, (wait_us + 999) / 1000);
            lock.lock();
        }
        q.work = false;
        lock.unlock();
        read_rate();
    }
    notice_check();
}

UdpSender::SentFrame& UdpSender::remember(SentFrame frame) {
    // A frame id seen again replaces its entry and moves to the newest place.
    std::erase_if(history_, [&](const SentFrame& f) { return f.frame_id == frame.frame_id; });
    history_.push_back(std::move(frame));
    if (history_.size() > kSentFramesKept) history_.erase(history_.begin());
    return history_.back();
}

void UdpSender::send_frame(QueuedFrame queued, const sockaddr_in& endpoint) {
    const auto count = fragments_for_frame(queued.frame.data.size());
    if (!count) return;  // more than 65535 fragments
    const uint64_t begin_us = clock_.now_us();

    SentFrame entry;
    entry.data = std::move(queued.frame.data);
    entry.count = *count;
    entry.resent_us.assign(*count, 0);
    entry.capture_us = queued.frame.timestamp_us;
    entry.frame_id = queued.frame.frame_id;
    entry.session_id = queued.session_id;
    entry.keyframe = queued.frame.keyframe;
    SentFrame& frame = remember(std::move(entry));
    // resend_requested below only reads the history, so frame stays valid.

    if (frame.count <= kUnpacedFragments) {
        for (uint16_t i = 0; i < frame.count; ++i) {
            const size_t len = build_fragment(frame, i, endpoint);
            frame.sent = static_cast<uint16_t>(i + 1);
            pace_send(len + kWireOverheadBytes, false);
        }
    } else {
        for (uint32_t n = 1; n <= frame.count; ++n) {
            const size_t len = build_fragment(frame, static_cast<uint16_t>(n - 1), endpoint);
            frame.sent = static_cast<uint16_t>(n);
            if (n % kNackCheckFragments == 0 && n != frame.count && loss_reports_waiting()) resend_requested();
            pace_send(len + kWireOverheadBytes, n < frame.count);
        }
    }

    repeat_final_fragment(frame, endpoint);

    last_frame_id_ = frame.frame_id;
    const uint64_t end_us = clock_.now_us();
    last_send_us_ = end_us;
    transport_.frames_sent.fetch_add(1);
    transport_.bytes_sent.fetch_add(frame.data.size());
    transport_.latency_sum_us.fetch_add(begin_us > frame.capture_us ? begin_us - frame.capture_us : 0);
    transport_.send_time_sum_us.fetch_add(end_us > begin_us ? end_us - begin_us : 0);
}

// Nothing follows a frame until the next one, so a viewer learns that a frame's
// final fragment (for most frames of a quiet desktop, the whole frame) was lost
// only from the next frame or from a silence; the copy arrives in its place
// instead. Every receiver takes a fragment it holds as a duplicate and ignores it.
void UdpSender::repeat_final_fragment(const SentFrame& frame, const sockaddr_in& endpoint) {
    const size_t len = build_fragment(frame, static_cast<uint16_t>(frame.count - 1), endpoint);
    pace_send(len + kWireOverheadBytes, false);
}

size_t UdpSender::build_fragment(const SentFrame& frame, uint16_t index, const sockaddr_in& endpoint) {
    VideoFragment fragment;
    fragment.flags = frame.keyframe ? kFragmentKeyframe : 0;
    fragment.frame_id = frame.frame_id;
    fragment.fragment_index = index;
    fragment.fragment_count = frame.count;
    fragment.capture_time_us = frame.capture_us;
    fragment.payload = fragment_payload(frame.data, index);
    scratch_.bytes().clear();
    write_video_fragment(scratch_, frame.session_id, fragment);
    out_.send_to(endpoint, scratch_.bytes());
    return scratch_.size();
}

void UdpSender::pace_send(uint64_t cost_bytes, bool wait) { pacer_.pace(clock_, cost_bytes, rate_mbps_, wait); }

bool UdpSender::loss_reports_waiting() {
    std::lock_guard lock(transport_.queue_mutex_);
    return !transport_.queue_.nacks.empty() || !transport_.queue_.datagrams.empty();
}

void UdpSender::resend_requested() {
    std::deque<QueuedNack> nacks;
    std::deque<QueuedDatagram> datagrams;
    {
        std::lock_guard lock(transport_.queue_mutex_);
        nacks.swap(transport_.queue_.nacks);
        datagrams.swap(transport_.queue_.datagrams);
    }
    const TargetView target = read_target();
    if (!target.endpoint || target.session_id == 0) return;

    for (const QueuedDatagram& d : datagrams) {
        if (d.session_id == target.session_id) out_.send_to(*target.endpoint, d.bytes);
    }

    const uint64_t now = clock_.now_us();
    uint64_t resent = 0;
    uint64_t skipped = 0;
    auto serve = [&](SentFrame& frame, uint16_t index, bool wait) {
        uint64_t& last = frame.resent_us[index];
        if (last != 0 && now - std::min(now, last) <= kResendHoldUs) {
            ++skipped;
            return;
        }
        last = now;
        const size_t len = build_fragment(frame, index, *target.endpoint);
        ++resent;
        pace_send(len + kWireOverheadBytes, wait);
    };

    for (const QueuedNack& nack : nacks) {
        if (nack.token != target.session_id) continue;
        auto it = std::ranges::find(history_, nack.frame_id, &SentFrame::frame_id);
        if (it == history_.end() || it->session_id != target.session_id || it->sent == 0) continue;
        SentFrame& frame = *it;
        if (nack.indices.empty()) {
            const bool wait = frame.sent > kPacedResendFragments;
            for (uint16_t i = 0; i < frame.sent; ++i) serve(frame, i, wait);
        } else {
            const bool wait = nack.indices.size() > kPacedResendFragments;
            // Only fragments already sent can be resent: an index at or beyond
            // sent (and so any beyond the frame's count) is ignored.
            for (uint16_t index : nack.indices) {
                if (index < frame.sent) serve(frame, index, wait);
            }
        }
    }
    transport_.fragments_resent.fetch_add(resent);
    transport_.resends_skipped.fetch_add(skipped);
}

void UdpSender::notice_check() {
    if (last_frame_id_ == 0 || !last_send_us_) return;
    const uint64_t now = clock_.now_us();
    if (now < *last_send_us_ + kNoticeIntervalUs) return;
    const TargetView target = read_target();
    if (!target.endpoint || target.session_id == 0) return;
    out_.send_to(*target.endpoint, encode_frame_notice(target.session_id, FrameNotice{last_frame_id_}));
    last_send_us_ = now;
}

}  // namespace vesko
