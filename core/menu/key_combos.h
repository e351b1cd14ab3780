// The key combinations the viewer can send to a host in one step, one table per
// host kind, and the key texts shown beside them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/viewer/viewer_session.h"

namespace vesko {

// Keys are set-1 scan codes, 0xE0xx for an extended key, pressed in order and
// released in reverse order. On a Mac host the Windows key stands for Command,
// Alt for Option and Ctrl for Control.
struct KeyCombo {
    std::string_view label;
    std::string_view keys;  // shown beside the label
    std::array<uint16_t, 3> codes{};
    size_t code_count = 0;

    std::span<const uint16_t> scancodes() const { return std::span(codes).first(code_count); }
};

// For a host whose kind is Windows.
std::span<const KeyCombo> windows_host_combos();
// For every other host, and while no session is attached.
std::span<const KeyCombo> mac_host_combos();

// The table for session's host; the Mac-host table without a session.
std::span<const KeyCombo> key_combos_for(const std::optional<HostInfoSnapshot>& session);

// The Mac symbols of keys spelled out for a Windows keyboard: "⌘⇧5" reads
// "Cmd+Shift+5", "⌃↑" reads "Ctrl+↑".
std::string spell_out_mac_keys(std::string_view keys);

// The key text beside a row of key_combos_for(session): spelled out for a Mac
// host (kind 0) and without a session, as stored otherwise.
std::string key_combo_text(const KeyCombo& combo, const std::optional<HostInfoSnapshot>& session);

}  // namespace vesko
