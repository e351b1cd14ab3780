// What the session window's commands do: the popup menus, the hotkeys and the
// chrome's buttons all end in run_view_command. A change of what the host
// streams is applied by reconnecting; a local toggle takes effect at once.
// Everything here runs on the GUI thread; the window's Qt half is reached
// through ViewSurface.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/menu/menu_model.h"
#include "core/menu/view_command.h"
#include "viewer/session/session_window_state.h"

namespace vesko {

// The attached session as menus and chips show it, with the render thread's decoder label.
std::optional<HostInfoSnapshot> host_info_snapshot(const SessionWindowState& window);

// What the menu, toolbar and chip builders are given, made afresh for every use.
MenuContext menu_context(const SessionWindowState& window);

// The display chips of the band and the edge toolbar; none unless the host has several displays.
std::vector<DisplayChoice> display_chip_labels(const SessionWindowState& window);

// Applies one command. After Disconnect the view is on its way out: the caller
// touches no window state unless the view is still alive.
void run_view_command(SessionWindowState& window, const ViewCommand& command);

// One popup menu of a viewer_menu mode, in two halves around the menu's showing:
// the opening builds its items, sets menu_open (the menu has the keyboard) and
// releases held keys and buttons on the host; the closing clears menu_open and
// runs the chosen menu id's command (0, a dismissed menu, runs nothing). The
// window may end while a menu shows, so the halves are separate calls.
std::vector<MenuItem> open_context_menu(SessionWindowState& window, uint8_t mode);
void close_context_menu(SessionWindowState& window, uint32_t chosen_id);

// Shows a menu and gives back the chosen item's menu id, 0 when it was dismissed.
using MenuTracker = std::function<uint32_t(const std::vector<MenuItem>& items)>;
// Both halves around a tracker that cannot end the window.
void run_context_menu(SessionWindowState& window, uint8_t mode, const MenuTracker& track);

// What a Ctrl+Alt+Shift hotkey does: its command, or the full menu.
void run_hotkey_outcome(SessionWindowState& window, const HotkeyOutcome& outcome);
// The hotkey of a set-1 scan code (the keyboard's post); false for any other code.
bool run_hotkey(SessionWindowState& window, uint16_t scancode);

}  // namespace vesko
