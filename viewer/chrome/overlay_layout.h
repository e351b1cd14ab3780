// The two popups over the session window: the fullscreen edge toolbar (a tab
// hanging from the monitor's top edge that opens into a panel and can be dragged
// along the edge) and the status toast near the top of the picture. Screen
// rectangles are device pixels; sizes at 96 dpi are scaled and truncated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "viewer/chrome/chrome_layout.h"

namespace vesko {

struct OverlaySize {
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const OverlaySize&) const = default;
};

// Wanted only in fullscreen, with the toolbar setting on, outside game mode and
// while the view is visible and not minimised.
bool edge_toolbar_wanted(bool fullscreen, bool show_toolbar, bool game_mode, bool view_shown);

// Expanded: the panel by 40. Collapsed: the statistics text's tab when
// stats_width is given (statistics shown and a summary known), else 56 by 12.
OverlaySize edge_toolbar_size(bool expanded, int32_t panel_width, std::optional<int32_t> stats_width, double scale);

// The toolbar centred at edge_pos of the monitor's width, kept on the monitor.
ChromeRect place_edge_toolbar(const ChromeRect& monitor, OverlaySize size, float edge_pos);

// Corner size of the region rounding the lower corners.
int32_t edge_corner(bool expanded);

struct EdgePanelLayout {
    std::vector<DisplayChip> chips;
    std::vector<ChromeItem> items;  // toolbar buttons with the window buttons, then the chevron
    bool status_shown = false;
    ChromeRect status_rect;
    int32_t width = 0;
};

EdgePanelLayout edge_panel_items(const std::vector<DisplayChoice>& choices, std::string_view status_text,
                                 const MenuContext& context, double scale, const MeasureText& measure);

// Collapsed, the whole tab is the "更多" button; expanded, chips then items.
ChromeKey edge_hit_test(const EdgePanelLayout& panel, bool expanded, int32_t x, int32_t y);

struct EdgeMove {
    int32_t x = 0;         // the toolbar's new left edge
    float edge_pos = 0.f;  // its centre as a fraction of the monitor width
};

// Button down, moves and button up on the toolbar.
class EdgeDrag {
public:
    void press(int32_t cursor_x, int32_t toolbar_left);
    // While the button is down: a move of more than 4 px sideways starts a drag,
    // after which every move places the toolbar.
    std::optional<EdgeMove> move(int32_t cursor_x, const ChromeRect& monitor, int32_t toolbar_width, double scale);
    // Whether the button went up at the end of a drag.
    bool release();
    bool idle() const { return state_ == State::Idle; }
    bool dragging() const { return state_ == State::Dragging; }

private:
    enum class State { Pressed, Dragging, Idle };
    State state_ = State::Idle;
    int32_t origin_cursor_ = 0;
    int32_t origin_left_ = 0;
};

enum class EdgeClick {
    None,             // a drag ended, or the release was off the item pressed
    Open,             // the tab was clicked
    Run,              // the chevron: it collapses the panel itself
    RunThenCollapse,  // any other item of the panel
};

EdgeClick edge_click(bool was_dragging, const ChromeKey& pressed, const ChromeKey& at_release, bool expanded);

// The 700 ms after the pointer left the panel: collapse unless a menu is open
// or the pointer came back.
bool edge_timer_collapses(bool expanded, bool menu_open, bool cursor_inside);

inline constexpr int32_t kEdgeCollapseDelayMs = 700;

// Shown while there is a status text and the view is visible and not minimised.
bool toast_wanted(bool has_status, bool view_shown);

// The toast centred over the video child's screen rectangle, 12 px below its
// top (30 in fullscreen, clear of the edge toolbar's tab).
ChromeRect place_toast(const ChromeRect& video, int32_t text_width, bool fullscreen, double scale);

inline constexpr std::string_view kOverlayBackground = "#202020";
inline constexpr std::string_view kOverlayText = "#EBEBEB";
inline constexpr std::string_view kOverlayTextDim = "#969696";
inline constexpr std::string_view kEdgeTabHover = "#373737";
inline constexpr char16_t kEdgeTabGlyph = u'\uE70D';
inline constexpr char16_t kChevronGlyph = u'\uE70E';

}  // namespace vesko
