#include "viewer/session/connection.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/base/thread.h"
#include "core/protocol/messages.h"
#include "core/viewer/connect_errors.h"
#include "viewer/chrome/window_geometry.h"

namespace vesko {

namespace {

constexpr uint64_t kRetrySpacingUs = 1'000'000;
constexpr uint64_t kStatusLifetimeUs = 4'000'000;

bool starts_with(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

void event_pump(Receiver<SessionEvent> events, const std::shared_ptr<ViewerShared>& shared, uint32_t generation) {
    while (auto event = events.recv()) {
        shared->push_event(generation, std::move(*event));
        shared->mailbox.post(ViewMessage::SessionEvents);
    }
}

// The fields a failed change gives back: those the host applies. The window's own
// settings (key swap, fullscreen, vsync, statistics, toolbar, edge position) and the
// address, password, port and HEVC support stay as they are.
void restore_from_last_good(SessionParams& params, const SessionParams& good) {
    params.bitrate_override = good.bitrate_override;
    params.settings.custom_mbps = good.settings.custom_mbps;
    params.settings.fps = good.settings.fps;
    params.settings.resolution = good.settings.resolution;
    params.settings.quality = good.settings.quality;
    params.settings.codec = good.settings.codec;
    params.settings.audio = good.settings.audio;
    params.settings.clipboard = good.settings.clipboard;
    params.settings.cursor_in_video = good.settings.cursor_in_video;
    params.native_size = good.native_size;
    params.display_id = good.display_id;
    params.exact_size = good.exact_size;
}

}  // namespace

StreamParams stream_params_for_connect(const SessionWindowState& window) {
    StreamParams stream = stream_params_for_session(window.params, window.game_mode);
    const auto [width, height] = window.view.video_client_size();
    if (viewport_allowed(width, height, window.minimized)) {
        stream.viewport =
            VideoSize{static_cast<uint16_t>(std::min(width, 65535)), static_cast<uint16_t>(std::min(height, 65535))};
    } else {
        stream.viewport.reset();
    }
    return stream;
}

ConnectRequest connect_request(SessionWindowState& window, uint32_t attempts) {
    ConnectRequest request;
    request.host = window.params.host;
    request.port = window.params.port;
    request.stream = stream_params_for_connect(window);
    request.shared = window.shared;
    request.connector = window.connector;
    request.time = window.time;
    request.attempts = attempts;
    window.connect_generation += 1;
    window.connecting = true;
    request.generation = window.connect_generation;
    return request;
}

void start_connect_thread(SessionWindowState& window, uint32_t attempts) {
    auto thread = spawn_thread("connect", ThreadPriority::Normal,
                               [request = connect_request(window, attempts)] { connect_worker(request); });
    if (thread) thread->detach();
}

void connect_worker(ConnectRequest request) {
    ConnectResult result{request.generation, std::string("cancelled")};
    for (uint32_t attempt = 0; attempt < request.attempts; ++attempt) {
        if (request.shared->stop.load() != 0) break;
        if (attempt > 0) {
            request.time->sleep_us(kRetrySpacingUs);
            if (request.shared->stop.load() != 0) break;
        }
        auto session = request.connector(request.host, request.port, request.stream);
        if (session) {
            result.outcome = std::move(*session);
            break;
        }
        result.outcome = connect_error_text(session.error());
        // A refused password or a protocol mismatch: trying again cannot help.
        if (session.error().kind() == ErrorKind::Rejected) break;
    }
    // An earlier thread's result nobody took is closed here, outside the lock.
    auto unused = request.shared->store_connect_result(std::move(result));
    unused.reset();
    request.shared->mailbox.post(ViewMessage::ConnectResult);
}

void on_connect_result(SessionWindowState& window) {
    auto taken = window.shared->take_connect_result();
    if (!taken) return;
    if (taken->generation != window.connect_generation) return;  // released with `taken`
    window.connecting = false;

    if (auto* session = std::get_if<ViewerSession>(&taken->outcome)) {
        if (window.reapply_pending) {
            window.reapply_pending = false;
            taken.reset();
            start_connect_thread(window, kApplyAttempts);
            return;
        }
        install_session(window, std::move(*session), taken->generation);
        send_viewport(window);
        window.last_good = window.params;
        window.reconnect_reason.reset();
        if (window.restoring) {
            window.restoring = false;
            set_status_text(window, "新设置无法生效，已恢复原设置");
            return;
        }
        if (window.status &&
            (starts_with(window.status->text, "正在") || starts_with(window.status->text, "连接中断"))) {
            clear_status_text(window);
        }
        return;
    }

    const std::string error = std::get<std::string>(taken->outcome);
    // A change asked for while this connect ran is moot once it failed: the restore (or
    // the close) decides what the window shows. Left set, it would throw the restored
    // connection away and let one more failure close the window.
    window.reapply_pending = false;
    if (auto reason = std::exchange(window.reconnect_reason, std::nullopt)) {
        close_with_message(window, fmt::format("连接已断开：{}\n重连失败：{}", *reason, error));
        return;
    }
    if (window.restoring) {
        close_with_message(window, fmt::format("无法重新连接：{}", error));
        return;
    }
    set_status_text(window, fmt::format("切换失败：{}", error));
    restore_from_last_good(window.params, window.last_good);
    window.restoring = true;
    start_connect_thread(window, kRestoreAttempts);
}

void install_session(SessionWindowState& window, ViewerSession session, uint32_t generation) {
    auto events = std::make_shared<Receiver<SessionEvent>>(std::move(session.events));
    auto events_thread = spawn_thread("events", ThreadPriority::Normal, [events, shared = window.shared, generation] {
        event_pump(std::move(*events), shared, generation);
    });
    if (events_thread) events_thread->detach();

    const HostInfo& host = session.host;
    session.control->set_swap_keys(window.params.settings.swap_ctrl_cmd && host.os == kHostKindMac);

    RenderStream stream;
    stream.frames = std::move(session.frames);
    stream.stats = session.stats;
    stream.control = session.control;
    stream.width = host.width;
    stream.height = host.height;
    stream.fps = host.fps;
    stream.codec = host.codec;
    window.render_tx.send(std::move(stream));  // dropped when "render" is gone

    auto audio = std::move(session.audio);
    auto previous_audio = window.shared->replace_audio(host.audio ? std::move(audio) : nullptr);
    previous_audio.reset();

    if (host.clipboard != window.clipboard_listening) {
        window.view.set_clipboard_listening(host.clipboard);
        window.clipboard_listening = host.clipboard;
        window.clipboard_seq = window.view.clipboard_sequence();
    }

    window.negotiated_size = {host.width, host.height};
    window.params.display_id = host.display_id;
    if (auto display = find_display(host)) window.params.native_size = DisplaySize{display->width, display->height};
    window.events.host_end_reason.reset();
    window.last_mouse_pos.reset();

    // The connection attached before is closed as it is replaced.
    auto previous = std::exchange(window.attached, AttachedSession{std::move(session), generation});
    previous.reset();

    window.view.update_cursor();
    window.view.update_title();
    window.view.layout_overlays();
}

void detach_session(SessionWindowState& window) {
    if (auto attached = std::exchange(window.attached, std::nullopt)) {
        attached->control()->release_all_keys();
        attached.reset();
    }
    auto audio = window.shared->replace_audio(nullptr);
    audio.reset();
    window.button_mask = 0;
}

void send_viewport(SessionWindowState& window) {
    if (window.minimized) return;
    const auto [width, height] = window.view.video_client_size();
    if (width < 64 || height < 64 || !window.attached) return;
    window.attached->control()->net_send_viewport(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
}

std::shared_ptr<ControlChannel> current_session(const SessionWindowState& window) {
    if (!window.attached) return nullptr;
    return window.attached->control();
}

void apply_changed_params(SessionWindowState& window) {
    if (window.connecting) {
        window.reapply_pending = true;
        return;
    }
    detach_session(window);
    set_status_text(window, "正在应用新设置…");
    start_connect_thread(window, kApplyAttempts);
}

void close_with_message(SessionWindowState& window, std::string text) {
    window.shared->set_end_message(std::move(text));
    window.view.destroy_view();
}

void set_status_text(SessionWindowState& window, std::string text) {
    window.status = StatusText{std::move(text), window.time->now_us()};
    window.view.layout_overlays();
}

void clear_status_text(SessionWindowState& window) {
    window.status.reset();
    window.view.layout_overlays();
}

bool status_expired(const SessionWindowState& window, uint64_t now_us) {
    if (!window.status || window.connecting) return false;
    return now_us > window.status->set_us && now_us - window.status->set_us > kStatusLifetimeUs;
}

void drain_session_events(SessionWindowState& window) {
    std::vector<QueuedSessionEvent> batch;
    for (auto& [generation, event] : window.shared->take_events()) batch.push_back({generation, std::move(event)});
    std::optional<uint32_t> attached;
    if (window.attached) attached = window.attached->generation;
    DrainOutcome out = drain_session_events(window.events, std::move(batch), attached, window.time->now_us());
    if (out.cursor_changed) window.view.update_cursor();
    for (const std::string& text : out.clipboard_texts) {
        // The change this write causes is the window's own and goes nowhere.
        if (auto seq = window.view.write_clipboard_text(text)) window.clipboard_seq = *seq;
    }
    if (out.close_message) {
        close_with_message(window, std::move(*out.close_message));
        return;
    }
    if (out.reconnect) {
        detach_session(window);
        window.reconnect_reason = window.events.reconnect_reason;
        set_status_text(window, std::string(kReconnectingStatus));
        start_connect_thread(window, kReconnectAttempts);
    }
}

}  // namespace vesko
