#include "core/tests/support/scripted_media_host.h"

#include <cerrno>
#include <thread>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include "core/base/clock.h"

namespace vesko::testing {

namespace {

constexpr size_t kHistoryFrames = 64;
constexpr int kServeWaitMs = 1;

}  // namespace

Result<std::unique_ptr<ScriptedMediaHost>> ScriptedMediaHost::start(uint32_t token, bool telemetry) {
    Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket) return fail_os("scripted media host socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return fail_os("scripted media host bind");
    }
    socklen_t len = sizeof addr;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return fail_os("scripted media host getsockname");
    }
    const int buffer = 4 << 20;
    (void)setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    (void)setsockopt(socket.fd(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);

    std::unique_ptr<ScriptedMediaHost> host(
        new ScriptedMediaHost(std::move(socket), ntohs(addr.sin_port), token, telemetry));
    ScriptedMediaHost* raw = host.get();
    auto thread = spawn_thread("test-media-host", ThreadPriority::Normal, [raw] { raw->serve(); });
    if (!thread) return fail(std::move(thread.error()));
    host->thread_ = std::move(*thread);
    return host;
}

ScriptedMediaHost::ScriptedMediaHost(Socket socket, uint16_t port, uint32_t token, bool telemetry)
    : socket_(std::move(socket)), port_(port), token_(token), telemetry_(telemetry) {}

ScriptedMediaHost::~ScriptedMediaHost() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

sockaddr_in ScriptedMediaHost::address() const {
    sockaddr_in addr = ipv4_endpoint(INADDR_LOOPBACK, port_);
    return addr;
}

void ScriptedMediaHost::set_drop_rule(DropRule rule) {
    std::lock_guard lock(mutex_);
    rule_ = std::move(rule);
}

void ScriptedMediaHost::set_viewer(const sockaddr_in& viewer) {
    std::lock_guard lock(mutex_);
    viewer_ = viewer;
}

bool ScriptedMediaHost::wait_for_viewer(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(mutex_);
            if (viewer_) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void ScriptedMediaHost::send_to_viewer(ByteView datagram) {
    if (!viewer_) return;
    (void)::sendto(socket_.fd(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&*viewer_), sizeof *viewer_);
}

void ScriptedMediaHost::send_datagram(ByteView datagram) {
    std::lock_guard lock(mutex_);
    send_to_viewer(datagram);
}

void ScriptedMediaHost::transmit(uint32_t frame_id, SentFrame& frame, uint16_t index) {
    const uint32_t attempt = frame.attempts[index]++;
    if (attempt > 0) ++fragments_resent_;
    if (rule_ && rule_(frame_id, index, attempt)) {
        ++fragments_dropped_;
        return;
    }
    VideoFragment fragment;
    fragment.flags = frame.keyframe ? kFragmentKeyframe : 0;
    fragment.frame_id = frame_id;
    fragment.fragment_index = index;
    fragment.fragment_count = frame.count;
    fragment.capture_time_us = frame.capture_us;
    fragment.payload = fragment_payload(frame.data, index);
    ByteWriter out;
    write_video_fragment(out, token_, fragment);
    send_to_viewer(out.bytes());
    ++fragments_sent_;
}

void ScriptedMediaHost::send_frame(uint32_t frame_id, ByteView data, bool keyframe) {
    const auto count = fragments_for_frame(data.size());
    if (!count) return;
    std::lock_guard lock(mutex_);
    SentFrame& frame = history_[frame_id];
    frame.data.assign(data.begin(), data.end());
    frame.keyframe = keyframe;
    frame.capture_us = now_micros();
    frame.count = *count;
    frame.attempts.assign(*count, 0);
    for (uint16_t i = 0; i < *count; ++i) transmit(frame_id, frame, i);
    while (history_.size() > kHistoryFrames) history_.erase(history_.begin());
}

void ScriptedMediaHost::send_frame_notice(uint32_t last_sent) {
    send_datagram(encode_frame_notice(token_, FrameNotice{last_sent}));
}

void ScriptedMediaHost::resend(const Nack& nack) {
    std::lock_guard lock(mutex_);
    auto it = history_.find(nack.frame_id);
    if (it == history_.end()) return;
    SentFrame& frame = it->second;
    if (nack.indices.empty()) {
        for (uint16_t i = 0; i < frame.count; ++i) transmit(nack.frame_id, frame, i);
        return;
    }
    for (uint16_t index : nack.indices) {
        if (index < frame.count) transmit(nack.frame_id, frame, index);
    }
}

void ScriptedMediaHost::handle(ByteView datagram, const sockaddr_in& from) {
    const auto header = read_datagram_header(datagram);
    if (!header || header->token != token_) return;
    switch (header->kind) {
        case kKindReceiverHello: {
            const auto hello = decode_receiver_hello(datagram);
            if (!hello) return;
            ++receiver_hellos_;
            last_hello_delivered_.store(hello->last_delivered);
            std::lock_guard lock(mutex_);
            if (!viewer_) viewer_ = from;
            return;
        }
        case kKindNack: {
            const auto nack = decode_nack(datagram);
            if (!nack) return;
            ++nacks_received_;
            if (nack->indices.empty()) ++whole_frame_nacks_;
            resend(*nack);
            return;
        }
        case kKindPing: {
            const auto ping = decode_ping(datagram);
            if (!ping) return;
            Pong pong;
            pong.echo = ping->viewer_time_us;
            const uint64_t now = now_micros();
            if (telemetry_) pong.host_recv_us = now;
            pong.host_send_us = now;
            const Bytes answer = encode_pong(token_, pong);
            // Pongs go back where the Ping came from, as the host's do.
            (void)::sendto(socket_.fd(), answer.data(), answer.size(), MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&from), sizeof from);
            ++pings_answered_;
            return;
        }
        case kKindStatsReport: {
            const auto report = decode_stats_report(datagram);
            std::lock_guard lock(mutex_);
            report_sizes_.push_back(datagram.size());
            if (report) last_report_ = *report;
            return;
        }
        default: return;
    }
}

void ScriptedMediaHost::serve() {
    Bytes buffer(kDatagramBufferBytes);
    while (!stop_.load()) {
        pollfd waiting{socket_.fd(), POLLIN, 0};
        if (::poll(&waiting, 1, kServeWaitMs) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(socket_.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        handle(ByteView(buffer.data(), static_cast<size_t>(n)), from);
    }
}

std::vector<size_t> ScriptedMediaHost::stats_report_sizes() const {
    std::lock_guard lock(mutex_);
    return report_sizes_;
}

std::optional<StatsReport> ScriptedMediaHost::last_stats_report() const {
    std::lock_guard lock(mutex_);
    return last_report_;
}

}  // namespace vesko::testing
