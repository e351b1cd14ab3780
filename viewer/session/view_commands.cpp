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

namespace {

// What is left to do once a command has changed the window's state.
enum class AfterCommand {
    Refresh,            // the cursor, the title and the overlays follow the new state
    ReapplyAndRefresh,  // the host is asked for the changed stream first
    Nothing,            // the view is on its way out
};

std::optional<uint8_t> attached_host_kind(const SessionWindowState& window) {
    if (!window.attached) return std::nullopt;
    return window.attached->host().os;
}

// Switches the stream to the host's display at index; false when there is none or it is
// the one streamed already.
bool choose_display(SessionWindowState& window, size_t index) {
    if (!window.attached) return false;
    const std::vector<DisplayInfo>& displays = window.attached->host().displays;
    if (index >= displays.size() || displays[index].id == window.params.display_id) return false;
    const DisplayInfo& display = displays[index];
    window.params.display_id = display.id;
    window.params.native_size = DisplaySize{display.width, display.height};
    return true;
}

AfterCommand toggle_cursor_in_video(SessionWindowState& window) {
    Settings& settings = window.params.settings;
    settings.cursor_in_video = !settings.cursor_in_video;
    // In game mode the stream draws the cursor whatever the setting says.
    return window.game_mode ? AfterCommand::Refresh : AfterCommand::ReapplyAndRefresh;
}

void toggle_swap_ctrl_cmd(SessionWindowState& window) {
    Settings& settings = window.params.settings;
    settings.swap_ctrl_cmd = !settings.swap_ctrl_cmd;
    if (auto control = current_session(window)) {
        control->release_all_keys();
        control->set_swap_keys(swap_keys_for(settings.swap_ctrl_cmd, *attached_host_kind(window)));
    }
}

void toggle_vsync(SessionWindowState& window) {
    Settings& settings = window.params.settings;
    settings.vsync = !settings.vsync;
    window.shared->vsync.store(settings.vsync ? 1 : 0);
}

void switch_game_mode(SessionWindowState& window) {
    const GameModeToggle toggle = toggle_game_mode(window.game_mode, window.params.settings.cursor_in_video);
    window.game_mode = toggle.game_mode;
    window.view.apply_game_mode(toggle.game_mode);
    if (toggle.reapply) apply_changed_params(window);
    window.view.update_cursor();
    set_status_text(window, std::string(toggle.toast));
}

// Row `row` of the key-combination table for the attached host's kind.
void send_key_combo(SessionWindowState& window, size_t row) {
    const std::optional<uint8_t> host_kind = attached_host_kind(window);
    if (!host_kind) return;
    const auto combos = *host_kind == kHostKindWindows ? windows_host_combos() : mac_host_combos();
    if (row < combos.size()) window.attached->control()->send_key_combo(combos[row].scancodes());
}

void minimize(SessionWindowState& window) {
    if (window.fullscreen) window.view.toggle_fullscreen();
    window.view.minimize();
}

AfterCommand apply_command(SessionWindowState& window, const ViewCommand& command) {
    using Tag = ViewCommand::Tag;
    constexpr AfterCommand kRefresh = AfterCommand::Refresh;
    constexpr AfterCommand kReapply = AfterCommand::ReapplyAndRefresh;
    SessionParams& params = window.params;
    Settings& settings = params.settings;
    switch (command.tag) {
        case Tag::ChooseDisplay: return choose_display(window, command.index) ? kReapply : kRefresh;
        case Tag::SetResolution:
            settings.resolution = command.resolution();
            params.exact_size.reset();
            return kReapply;
        case Tag::SetFps: settings.fps = command.fps; return kReapply;
        case Tag::SetQuality:
            settings.quality = command.quality();
            params.bitrate_override.reset();
            return kReapply;
        case Tag::SetCodec: settings.codec = command.codec(); return kReapply;
        case Tag::ToggleAudio: settings.audio = !settings.audio; return kReapply;
        case Tag::ToggleClipboard: settings.clipboard = !settings.clipboard; return kReapply;
        case Tag::ToggleCursorInVideo: return toggle_cursor_in_video(window);
        case Tag::ToggleSwapCtrlCmd: toggle_swap_ctrl_cmd(window); return kRefresh;
        case Tag::ToggleVsync: toggle_vsync(window); return kRefresh;
        case Tag::ToggleStats: settings.show_stats = !settings.show_stats; return kRefresh;
        case Tag::ToggleToolbar: settings.show_toolbar = !settings.show_toolbar; return kRefresh;
        case Tag::ToggleFullscreen: window.view.toggle_fullscreen(); return kRefresh;
        case Tag::ToggleGameMode: switch_game_mode(window); return kRefresh;
        case Tag::SendKeyCombo: send_key_combo(window, command.index); return kRefresh;
        case Tag::RefreshPicture:
            if (auto control = current_session(window)) control->request_keyframe();
            return kRefresh;
        case Tag::Minimize: minimize(window); return kRefresh;
        case Tag::Disconnect:
            // The close runs from the event loop; nothing more may happen here.
            window.view.destroy_view();
            return AfterCommand::Nothing;
    }
    return kRefresh;
}

}  // namespace

void run_view_command(SessionWindowState& window, const ViewCommand& command) {
    const AfterCommand after = apply_command(window, command);
    if (after == AfterCommand::Nothing) return;
    if (after == AfterCommand::ReapplyAndRefresh) apply_changed_params(window);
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
