// The session window's handling of the host's events: cursor shapes (the most recent
// ones only, by the rule the host follows too), clipboard text, the host's end of the
// session and the loss of the connection with its one automatic reconnect per 10 s.
// Plain code on the window's thread: the window drains its queue in one take and
// carries out the outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/protocol/cursor_memory.h"
#include "core/viewer/viewer_session.h"
#include "viewer/render/cursor_scaler.h"

namespace vesko {

inline constexpr uint64_t kReconnectSpacingUs = 10'000'000;
inline constexpr std::string_view kReconnectingStatus = "连接中断，正在重连…";

// An event as the "events" thread queued it, with its connection's generation.
struct QueuedSessionEvent {
    uint32_t generation = 0;
    SessionEvent event;
};

struct SessionEventState {
    // The shapes held, as cursor_held bounds them.
    std::unordered_map<uint32_t, HostCursorShape> cursor_shapes;
    CursorShapeMemory cursor_held;
    uint32_t cursor_id = 0;  // 0: the normal arrow
    std::optional<uint8_t> host_end_reason;
    std::optional<uint64_t> last_reconnect_us;
    std::string reconnect_reason;
};

struct DrainOutcome {
    // The current shape changed: set the cursor again if the pointer is over the video.
    bool cursor_changed = false;
    // Texts for the local clipboard, in order; the window notes each write's
    // sequence number so that the change is not sent back.
    std::vector<std::string> clipboard_texts;
    // Detach, show kReconnectingStatus and connect again with kReconnectAttempts.
    bool reconnect = false;
    // Close the window with this end message.
    std::optional<std::string> close_message;
};

// attached_generation: the attached connection's generation, none while detached.
DrainOutcome drain_session_events(SessionEventState& state, std::vector<QueuedSessionEvent> batch,
                                  std::optional<uint32_t> attached_generation, uint64_t now_us);

}  // namespace vesko
