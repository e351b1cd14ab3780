#include "viewer/session/session_events.h"

#include <fmt/format.h>

#include "core/viewer/connect_errors.h"
#include "viewer/modes/headless.h"

namespace vesko {

namespace {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

// The connection is gone: the host's end closes, else one reconnect per 10 s.
void on_closed(SessionEventState& state, const SessionEvent::Closed& closed, uint64_t now_us, DrainOutcome& out) {
    if (state.host_end_reason) {
        out.close_message = std::string(host_end_text(*state.host_end_reason));
        state.host_end_reason.reset();
        return;
    }
    std::string reason = connect_failure_text(connect_failure_of(closed.kind, closed.os_code), closed.message);
    if (!state.last_reconnect_us || now_us - *state.last_reconnect_us >= kReconnectSpacingUs) {
        state.last_reconnect_us = now_us;
        state.reconnect_reason = std::move(reason);
        out.reconnect = true;
        return;
    }
    out.close_message = fmt::format("连接已断开：{}", reason);
}

}  // namespace

DrainOutcome drain_session_events(SessionEventState& state, std::vector<QueuedSessionEvent> batch,
                                  std::optional<uint32_t> attached_generation, uint64_t now_us) {
    DrainOutcome out;
    for (QueuedSessionEvent& entry : batch) {
        // Events of a connection that was replaced or detached have no effect.
        if (!attached_generation || entry.generation != *attached_generation) continue;
        bool closed = false;
        std::visit(Overloaded{
                       [&](SessionEvent::CursorShape& shape) {
                           const uint32_t id = shape.id;
                           for (uint32_t gone : state.cursor_held.sent(id, shape.pixels.size())) {
                               state.cursor_shapes.erase(gone);
                           }
                           state.cursor_shapes[id] = std::move(shape);
                           state.cursor_id = id;
                           out.cursor_changed = true;
                       },
                       [&](const SessionEvent::CursorCached& cached) {
                           if (!state.cursor_held.named(cached.id)) return;
                           state.cursor_id = cached.id;
                           out.cursor_changed = true;
                       },
                       [&](SessionEvent::Clipboard& clip) { out.clipboard_texts.push_back(std::move(clip.text)); },
                       [](const SessionEvent::StreamTargets&) {},
                       [&](const SessionEvent::HostEnded& ended) { state.host_end_reason = ended.reason; },
                       [&](const SessionEvent::Closed& c) {
                           on_closed(state, c, now_us, out);
                           closed = true;
                       },
                   },
                   entry.event.kind);
        // Whatever followed the close belongs to a connection that is gone.
        if (closed) break;
    }
    return out;
}

}  // namespace vesko
