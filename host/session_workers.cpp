#include "host/session_workers.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/log/logs.h"
#include "core/protocol/messages.h"
#include "host/audio.h"
#include "host/clipboard.h"
#include "host/cursor.h"
#include "host/pipeline.h"
#include "host/udp.h"

namespace vesko {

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
    link.queue = [transport, token](Bytes datagram) { transport->queue_datagram(std::move(datagram), token); };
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

}  // namespace vesko
