#include "host/session_control.h"

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "core/base/spaced_claim.h"
#include "core/protocol/messages.h"
#include "host/session.h"

namespace vesko {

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

void SessionControl::finish_connection(std::optional<uint8_t> end_code, const std::atomic<bool>& started) {
    Bytes end_frame;
    if (end_code) {
        if (auto f = build_frame(msg_type::kSessionEnd, encode(SessionEnd{*end_code}))) end_frame = std::move(*f);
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
    // Tried in steps rather than with try_lock_for: a timed lock goes through
    // pthread_mutex_clocklock, which ThreadSanitizer does not see, so the race check
    // would take the mutex for unlocked and every access under it for a race.
    const auto give_up = std::chrono::steady_clock::now() + kStuckWriteWait;
    while (!lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= give_up) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (lock.owns_lock()) return lock;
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
    // Two threads may ask at once (the session thread and "host-udp-rx"); only one wins.
    if (!claim_if_spaced(last_keyframe_request_us, time_.now_us(), kKeyframeIntervalUs)) return;
    keyframe_wanted.store(true);
}

}  // namespace vesko
