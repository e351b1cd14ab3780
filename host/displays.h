// The host's list of local displays that a viewer can choose from.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/wire.h"
#include "platform/display_source.h"

namespace vesko {

// One local display, owned by value.
struct HostDisplay {
    std::string name;         // the monitor's friendly name, else "显示器 {id}"
    std::string device_name;  // the display system's name for it ("HDMI-1")
    std::string adapter;      // the graphics device's description
    // Desktop pixels; right and bottom are exclusive.
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
    uint32_t id = 0;         // the id viewers name in Hello
    uint32_t vendor_id = 0;  // PCI vendor id of the adapter; 0 without one
    bool primary = false;

    bool operator==(const HostDisplay&) const = default;
};

// Said over the reason when the display system cannot be reached or lists nothing.
inline constexpr std::string_view kNoDisplayText = "no display could be opened";

// The displays of this desktop, built afresh on every call, sorted by id. Never fails: when
// the display system cannot be reached the list is empty. Safe on several threads at once.
std::vector<HostDisplay> enumerate_displays();
// The same for the X display x_display (empty: the DISPLAY variable).
std::vector<HostDisplay> enumerate_displays(const std::string& x_display);
// The same, with the reason when the display system cannot be reached.
Result<std::vector<HostDisplay>> list_displays(const std::string& x_display = {});

// The list rules on the display system's monitors, in the system's order: ids, fallback
// names and the primary flag.
std::vector<HostDisplay> host_displays_from(std::vector<MonitorInfo> monitors);

// One DisplayInfo per display, in order, sizes clamped to 0..65535.
std::vector<DisplayInfo> to_display_infos(std::span<const HostDisplay> displays);

// The display with this id; else the first primary one; else the first one; none only for
// an empty list.
std::optional<HostDisplay> pick_display(std::span<const HostDisplay> displays, uint32_t id);

HostDisplay clone_host_display(const HostDisplay& display);

}  // namespace vesko
