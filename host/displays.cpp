#include "host/displays.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace vesko {

namespace {

constexpr int64_t kMaxExtent = std::numeric_limits<uint16_t>::max();

std::string fallback_name(uint32_t id) { return fmt::format("显示器 {}", id); }

uint16_t clamped_extent(int32_t low, int32_t high) {
    const int64_t extent = int64_t{high} - int64_t{low};
    return static_cast<uint16_t>(std::clamp<int64_t>(extent, 0, kMaxExtent));
}

bool at_origin(const MonitorInfo& m) { return m.left == 0 && m.top == 0; }

}  // namespace

std::vector<HostDisplay> host_displays_from(std::vector<MonitorInfo> monitors) {
    // X names its outputs "HDMI-1", "DP-1", so a number taken from the name would give
    // two monitors the same id; the position in the system's list is stable for a layout.
    // The display system's primary mark decides; a desktop without one (a bare X server
    // sets none) counts the monitor at the desktop's origin as its primary display.
    const bool system_marks_primary = std::ranges::any_of(monitors, &MonitorInfo::primary);
    std::vector<HostDisplay> out;
    out.reserve(monitors.size());
    for (MonitorInfo& m : monitors) {
        HostDisplay d;
        d.id = static_cast<uint32_t>(out.size() + 1);
        d.name = m.friendly_name.empty() ? fallback_name(d.id) : std::move(m.friendly_name);
        d.device_name = std::move(m.device_name);
        d.adapter = std::move(m.adapter);
        d.left = m.left;
        d.top = m.top;
        d.right = m.right;
        d.bottom = m.bottom;
        d.vendor_id = m.vendor_id;
        d.primary = system_marks_primary ? m.primary : at_origin(m);
        out.push_back(std::move(d));
    }
    return out;
}

Result<std::vector<HostDisplay>> list_displays(const std::string& x_display) {
    auto monitors = list_monitors(x_display);
    if (!monitors) return fail(std::move(monitors.error()));
    return host_displays_from(std::move(*monitors));
}

std::vector<HostDisplay> enumerate_displays(const std::string& x_display) {
    return list_displays(x_display).value_or(std::vector<HostDisplay>{});
}

std::vector<HostDisplay> enumerate_displays() { return enumerate_displays(std::string()); }

std::vector<DisplayInfo> to_display_infos(std::span<const HostDisplay> displays) {
    std::vector<DisplayInfo> out;
    out.reserve(displays.size());
    for (const HostDisplay& d : displays) {
        out.push_back({d.name, d.id, clamped_extent(d.left, d.right), clamped_extent(d.top, d.bottom), d.primary});
    }
    return out;
}

std::optional<HostDisplay> pick_display(std::span<const HostDisplay> displays, uint32_t id) {
    if (const auto it = std::ranges::find(displays, id, &HostDisplay::id); it != displays.end()) return *it;
    if (const auto it = std::ranges::find_if(displays, &HostDisplay::primary); it != displays.end()) return *it;
    if (!displays.empty()) return displays.front();
    return std::nullopt;
}

HostDisplay clone_host_display(const HostDisplay& display) { return display; }

}  // namespace vesko
