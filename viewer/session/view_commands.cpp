#include "viewer/session/view_commands.h"

#include "core/menu/key_combos.h"
#include "core/protocol/messages.h"
#include "viewer/input/key_machine.h"
#include "viewer/input/mouse_machine.h"
#include "viewer/session/connection.h"

namespace vesko {

namespace {

// A menu takes the keyboard: what the host believes is held is let go first.
void release_held_input(SessionWindowState& window) {
    if (auto control = current_session(window)) control->release_all_keys();
    window.button_mask = 0;
}

}  // namespace

std::optional<HostInfoSnapshot> host_info_snapshot(const SessionWindowState& window) {
    std::string label = window.shared->decoder_label_text();
    if (!window.attached) return std::nullopt;
    return clone_host_info(window.attached->host(), std::move(label));
}

MenuContext menu_context(const SessionWindowState& window) {
    MenuContext context;
    context.session = host_info_snapshot(window);
    if (window.attached && window.last_second && window.last_second->generation == window.attached->generation) {
        context.stream_now = window.last_second->now;
    }
    context.settings = window.params.settings;
    context.exact_size_set = window.params.exact_size.has_value();
    context.hevc_ok = window.params.hevc_ok;
    context.fullscreen = window.fullscreen;
    context.game_mode = window.game_mode;
    return context;
}

std::vector<DisplayChoice> display_chip_labels(const SessionWindowState& window) {
    return display_choices(host_info_snapshot(window));
}

void run_view_command(SessionWindowState& window, const ViewCommand& command) {
    using Tag = ViewCommand::Tag;
    std::optional<uint8_t> host_kind;
    std::vector<DisplayInfo> displays;
    if (window.attached) {
        host_kind = window.attached->host().os;
        displays = window.attached->host().displays;
    }

    SessionParams& params = window.params;
    Settings& settings = params.settings;
    bool reapply = false;
    switch (command.tag) {
        case Tag::ChooseDisplay:
            if (host_kind && command.index < displays.size() && displays[command.index].id != params.display_id) {
                const DisplayInfo& display = displays[command.index];
                params.display_id = display.id;
                params.native_size = DisplaySize{display.width, display.height};
                reapply = true;
            }
            break;
        case Tag::SetResolution:
            settings.resolution = command.resolution();
            params.exact_size.reset();
            reapply = true;
            break;
        case Tag::SetFps:
            settings.fps = command.fps;
            reapply = true;
            break;
        case Tag::SetQuality:
            settings.quality = command.quality();
            params.bitrate_override.reset();
            reapply = true;
            break;
        case Tag::SetCodec:
            settings.codec = command.codec();
            reapply = true;
            break;
        case Tag::ToggleAudio:
            settings.audio = !settings.audio;
            reapply = true;
            break;
        case Tag::ToggleClipboard:
            settings.clipboard = !settings.clipboard;
            reapply = true;
            break;
        case Tag::ToggleCursorInVideo:
            settings.cursor_in_video = !settings.cursor_in_video;
            // In game mode the stream draws the cursor whatever the setting says.
            reapply = !window.game_mode;
            break;
        case Tag::ToggleSwapCtrlCmd:
            settings.swap_ctrl_cmd = !settings.swap_ctrl_cmd;
            if (auto control = current_session(window)) {
                control->release_all_keys();
                control->set_swap_keys(swap_keys_for(settings.swap_ctrl_cmd, *host_kind));
            }
            break;
        case Tag::ToggleVsync:
            settings.vsync = !settings.vsync;
            window.shared->vsync.store(settings.vsync ? 1 : 0);
            break;
        case Tag::ToggleStats: settings.show_stats = !settings.show_stats; break;
        case Tag::ToggleToolbar: settings.show_toolbar = !settings.show_toolbar; break;
        case Tag::ToggleFullscreen: window.view.toggle_fullscreen(); break;
        case Tag::ToggleGameMode: {
            const GameModeToggle toggle = toggle_game_mode(window.game_mode, settings.cursor_in_video);
            window.game_mode = toggle.game_mode;
            window.view.apply_game_mode(toggle.game_mode);
            if (toggle.reapply) apply_changed_params(window);
            window.view.update_cursor();
            set_status_text(window, std::string(toggle.toast));
            break;
        }
        case Tag::SendKeyCombo:
            if (host_kind) {
                const auto combos = *host_kind == kHostKindWindows ? windows_host_combos() : mac_host_combos();
                if (command.index < combos.size()) {
                    window.attached->control()->send_key_combo(combos[command.index].scancodes());
                }
            }
            break;
        case Tag::RefreshPicture:
            if (auto control = current_session(window)) control->request_keyframe();
            break;
        case Tag::Minimize:
            if (window.fullscreen) window.view.toggle_fullscreen();
            window.view.minimize();
            break;
        case Tag::Disconnect:
            // The close runs from the event loop; nothing more may happen here.
            window.view.destroy_view();
            return;
    }

    if (reapply) apply_changed_params(window);
    window.view.update_cursor();
    window.view.update_title();
    window.view.layout_overlays();
}

std::vector<MenuItem> open_context_menu(SessionWindowState& window, uint8_t mode) {
    std::vector<MenuItem> items = viewer_menu(mode, menu_context(window));
    window.menu_open = true;
    release_held_input(window);
    return items;
}

void close_context_menu(SessionWindowState& window, uint32_t chosen_id) {
    window.menu_open = false;
    window.view.clip_cursor_to_video();
    if (chosen_id == 0) return;
    if (auto command = menu_command_action(chosen_id)) run_view_command(window, *command);
}

void run_context_menu(SessionWindowState& window, uint8_t mode, const MenuTracker& track) {
    const std::vector<MenuItem> items = open_context_menu(window, mode);
    close_context_menu(window, track(items));
}

void run_hotkey_outcome(SessionWindowState& window, const HotkeyOutcome& outcome) {
    if (const auto* command = std::get_if<ViewCommand>(&outcome)) {
        run_view_command(window, *command);
    } else {
        window.view.show_full_menu();
    }
}

bool run_hotkey(SessionWindowState& window, uint16_t scancode) {
    const auto outcome = run_hotkey(scancode);
    if (!outcome) return false;
    run_hotkey_outcome(window, *outcome);
    return true;
}

}  // namespace vesko
