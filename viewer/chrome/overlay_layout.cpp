#include "viewer/chrome/overlay_layout.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "viewer/chrome/window_geometry.h"

namespace vesko {

namespace {

int32_t clamp_to_monitor(int64_t x, const ChromeRect& monitor, int32_t width) {
    const int64_t high = std::max<int64_t>(monitor.left, int64_t{monitor.right} - width);
    return static_cast<int32_t>(std::clamp<int64_t>(x, monitor.left, high));
}

}  // namespace

bool edge_toolbar_wanted(bool fullscreen, bool show_toolbar, bool game_mode, bool view_shown) {
    return fullscreen && show_toolbar && !game_mode && view_shown;
}

OverlaySize edge_toolbar_size(bool expanded, int32_t panel_width, std::optional<int32_t> stats_width, double scale) {
    if (expanded) return {panel_width, scaled(40, scale)};
    if (stats_width) return {*stats_width + scaled(46, scale), scaled(24, scale)};
    return {scaled(56, scale), scaled(12, scale)};
}

ChromeRect place_edge_toolbar(const ChromeRect& monitor, OverlaySize size, float edge_pos) {
    const int64_t monitor_width = int64_t{monitor.right} - monitor.left;
    // A stored position outside 0..1 (or not a number) must not push the toolbar off the edge.
    const double pos = std::isnan(edge_pos) ? 0.5 : std::clamp(static_cast<double>(edge_pos), 0.0, 1.0);
    const int64_t centre = monitor.left + static_cast<int64_t>(std::trunc(static_cast<double>(monitor_width) * pos));
    const int32_t x = clamp_to_monitor(centre - size.width / 2, monitor, size.width);
    return {x, monitor.top, x + size.width, monitor.top + size.height};
}

int32_t edge_corner(bool expanded) { return expanded ? 12 : 10; }

EdgePanelLayout edge_panel_items(const std::vector<DisplayChoice>& choices, std::string_view status_text,
                                 const MenuContext& context, double scale, const MeasureText& measure) {
    EdgePanelLayout panel;
    const int32_t h = scaled(40, scale);
    int32_t x = scaled(8, scale);
    for (size_t i = 0; i < choices.size(); ++i) {
        const int32_t w = measure(choices[i].short_label) + scaled(20, scale);
        panel.chips.push_back(
            {choices[i].short_label, i, {x, scaled(7, scale), x + w, h - scaled(7, scale)}, choices[i].current});
        x += w + scaled(4, scale);
    }
    if (!panel.chips.empty()) x += scaled(8, scale);
    if (!status_text.empty()) {
        const int32_t w = measure(status_text);
        panel.status_shown = true;
        panel.status_rect = {x + scaled(4, scale), 0, x + scaled(4, scale) + w, h};
        x += w + scaled(16, scale);
    }
    for (ChromeItem& item : edge_toolbar_items(context, true)) {
        const int32_t w =
            item.label.empty() ? scaled(36, scale) : scaled(36, scale) + scaled(8, scale) + measure(item.label);
        item.rect = {x, scaled(5, scale), x + w, h - scaled(5, scale)};
        item.show_label = true;
        x += w + scaled(2, scale);
        panel.items.push_back(std::move(item));
    }
    ChromeItem chevron;
    chevron.kind = kChevronItem;
    chevron.glyph = kChevronGlyph;
    chevron.rect = {x, scaled(5, scale), x + scaled(34, scale), h - scaled(5, scale)};
    panel.items.push_back(std::move(chevron));
    panel.width = x + scaled(34, scale) + scaled(6, scale);
    return panel;
}

ChromeKey edge_hit_test(const EdgePanelLayout& panel, bool expanded, int32_t x, int32_t y) {
    if (!expanded) return {kToolbarItem, kMoreButton, 0};
    for (const DisplayChip& chip : panel.chips) {
        if (chip.rect.contains(x, y)) return {kChipItem, 0, chip.index};
    }
    for (const ChromeItem& item : panel.items) {
        if (item.rect.contains(x, y)) return item.key();
    }
    return {};
}

void EdgeDrag::press(int32_t cursor_x, int32_t toolbar_left) {
    origin_cursor_ = cursor_x;
    origin_left_ = toolbar_left;
    state_ = State::Pressed;
}

std::optional<EdgeMove> EdgeDrag::move(int32_t cursor_x, const ChromeRect& monitor, int32_t toolbar_width,
                                       double scale) {
    if (state_ == State::Idle) return std::nullopt;
    const int64_t dx = int64_t{cursor_x} - origin_cursor_;
    if (state_ != State::Dragging && std::llabs(dx) <= scaled(4, scale)) return std::nullopt;
    state_ = State::Dragging;
    const int32_t x = clamp_to_monitor(origin_left_ + dx, monitor, toolbar_width);
    const int64_t monitor_width = std::max<int64_t>(int64_t{monitor.right} - monitor.left, 1);
    const double centre = static_cast<double>(int64_t{x} + toolbar_width / 2 - monitor.left);
    return EdgeMove{x, static_cast<float>(centre / static_cast<double>(monitor_width))};
}

bool EdgeDrag::release() {
    const bool was = state_ == State::Dragging;
    state_ = State::Idle;
    return was;
}

EdgeClick edge_click(bool was_dragging, const ChromeKey& pressed, const ChromeKey& at_release, bool expanded) {
    if (was_dragging || at_release.is_nothing() || !(at_release == pressed)) return EdgeClick::None;
    if (!expanded) return EdgeClick::Open;
    return pressed.kind == kChevronItem ? EdgeClick::Run : EdgeClick::RunThenCollapse;
}

bool edge_timer_collapses(bool expanded, bool menu_open, bool cursor_inside) {
    return expanded && !menu_open && !cursor_inside;
}

bool toast_wanted(bool has_status, bool view_shown) { return has_status && view_shown; }

ChromeRect place_toast(const ChromeRect& video, int32_t text_width, bool fullscreen, double scale) {
    const int32_t cx = text_width + scaled(36, scale);
    const int32_t cy = scaled(32, scale);
    const int32_t x = video.left + (video.right - video.left - cx) / 2;
    const int32_t y = video.top + scaled(fullscreen ? 30 : 12, scale);
    return {x, y, x + cx, y + cy};
}

}  // namespace vesko
