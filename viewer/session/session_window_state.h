// The session window's own state, owned by the GUI thread through the view
// object; no other thread touches it (workers reach the window through
// ViewerShared and its mailbox). The rules that act on it are plain C++: the
// view is reached through ViewSurface, which the Qt view implements and tests fake.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/clock.h"
#include "core/menu/menu_model.h"
#include "core/services/app_services.h"
#include "core/viewer/stream_params.h"
#include "core/viewer/viewer_session.h"
#include "viewer/render/render_stream.h"
#include "viewer/session/session_events.h"
#include "viewer/session/viewer_shared.h"

namespace vesko {

// What the rules need of the view's windows.
class ViewSurface {
public:
    virtual ~ViewSurface() = default;
    // The video child's client size in device pixels (may be negative or zero).
    virtual std::pair<int32_t, int32_t> video_client_size() const = 0;
    // Starts or stops listening to local clipboard changes.
    virtual void set_clipboard_listening(bool listen) = 0;
    // A number that changes whenever the local clipboard does.
    virtual uint32_t clipboard_sequence() const = 0;
    // Puts text on the local clipboard; the clipboard's number right after the write,
    // none when the clipboard could not be taken.
    virtual std::optional<uint32_t> write_clipboard_text(std::string_view) { return std::nullopt; }
    virtual void update_title() = 0;
    virtual void layout_overlays() = 0;
    virtual void update_cursor() = 0;
    // Closes the view (its close runs from the GUI thread's event loop, never inside the caller).
    virtual void destroy_view() = 0;

    // The window's own commands; a view that has no such thing ignores them.
    // Enters or leaves fullscreen, keeping `fullscreen` and the setting up to date.
    virtual void toggle_fullscreen() {}
    virtual void minimize() {}
    // Confines and hides the pointer for game mode, or frees it.
    virtual void apply_game_mode(bool) {}
    // Keeps a game-mode pointer inside the video area (again after a menu let it go).
    virtual void clip_cursor_to_video() {}
    // Opens the full menu at its anchor (the O hotkey).
    virtual void show_full_menu() {}
};

// Connects a later connection of the session; connect_session by default.
using SessionConnector =
    std::function<Result<ViewerSession>(std::string_view host, uint16_t port, const StreamParams& params)>;
// connect_session that gives up soon after the window's stop byte is set (or its shared
// record is gone).
SessionConnector stoppable_connector(std::weak_ptr<const ViewerShared> shared);

// A connection the window shows, once its frames, events and sound went to their threads.
struct AttachedSession {
    ViewerSession session;  // closing it joins the connection's threads
    uint32_t generation = 0;

    const HostInfo& host() const { return session.host; }
    const std::shared_ptr<ControlChannel>& control() const { return session.control; }
};

struct StatusText {
    std::string text;
    uint64_t set_us = 0;  // when it was set, on the window's time source
};

struct SessionWindowState {
    SessionWindowState(SessionHandles session_handles, std::shared_ptr<ViewerShared> shared_record,
                       Sender<RenderStream> render_sender, SessionParams session_params, ViewSurface& view_surface);
    SessionWindowState(const SessionWindowState&) = delete;
    SessionWindowState& operator=(const SessionWindowState&) = delete;

    Sender<RenderStream> render_tx;
    SessionHandles handles;
    std::shared_ptr<ViewerShared> shared;
    ViewSurface& view;

    // What connect threads use; tests replace both.
    SessionConnector connector;
    std::shared_ptr<TimeSource> time;

    SessionParams params;     // what the next connect asks for
    SessionParams last_good;  // the parameters of the last successful connect
    std::optional<AttachedSession> attached;
    std::optional<std::string> reconnect_reason;
    std::pair<uint32_t, uint32_t> negotiated_size{0, 0};
    std::optional<StatusText> status;
    // The attached stream as the last second of statistics saw it, with the generation
    // of the connection it belongs to.
    struct SecondOfStream {
        uint32_t generation = 0;
        StreamNow now;
    };
    std::optional<SecondOfStream> last_second;
    // The host's cursor shapes, its end reason and the automatic reconnects.
    SessionEventState events;
    std::optional<std::pair<uint16_t, uint16_t>> last_mouse_pos;

    uint32_t connect_generation = 1;
    uint32_t button_mask = 0;
    uint32_t clipboard_seq = 0;
    bool window_active = true;
    bool connecting = false;
    bool reapply_pending = false;
    bool restoring = false;
    bool game_mode = false;
    bool menu_open = false;  // a popup menu has the keyboard
    bool minimized = false;
    bool fullscreen = false;
    bool clipboard_listening = false;
};

}  // namespace vesko
