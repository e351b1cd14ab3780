// Where the session window's own chrome lies: the title band (caption buttons,
// toolbar, title, display chips), the fullscreen edge toolbar and the status
// toast. Plain functions of the window's figures; text widths come through a
// measuring seam so the layouts can be checked without a font. Sizes are device
// pixels; a measure given at 96 dpi is scaled by `scale` and truncated.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/menu/menu_model.h"
#include "core/menu/view_command.h"

namespace vesko {

// Width in device pixels of a text in the window's UI font; 0 for empty text.
using MeasureText = std::function<int32_t(std::string_view)>;

struct ChromeRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;

    bool contains(int32_t x, int32_t y) const { return left <= x && x < right && top <= y && y < bottom; }
    bool operator==(const ChromeRect&) const = default;
};

inline constexpr uint8_t kToolbarItem = 0;
inline constexpr uint8_t kChipItem = 1;
inline constexpr uint8_t kChevronItem = 2;
inline constexpr uint8_t kMinimizeItem = 3;
inline constexpr uint8_t kMaximizeItem = 4;
inline constexpr uint8_t kCloseItem = 5;
inline constexpr uint8_t kNoItem = 255;

// What hover and press remember of an item. A toolbar button is told apart by
// its id, a chip by its display index, the other kinds by kind alone.
struct ChromeKey {
    uint8_t kind = kNoItem;
    uint8_t id = 0;
    uint64_t index = 0;

    bool is_nothing() const { return kind == kNoItem; }
    bool operator==(const ChromeKey& other) const;
};

struct ChromeItem {
    uint8_t kind = kToolbarItem;
    uint8_t id = 0;
    uint64_t index = 0;
    std::string label;
    char16_t glyph = 0;  // icon code point
    bool active = false;
    ChromeRect rect;
    bool show_label = false;

    ChromeKey key() const { return {kind, id, index}; }
};

struct DisplayChip {
    std::string text;
    uint64_t index = 0;
    ChromeRect rect;
    bool current = false;
};

// The toolbar buttons for context as items without rectangles, in the core's order.
std::vector<ChromeItem> edge_toolbar_items(const MenuContext& context, bool with_window_buttons);

struct BandLayout {
    std::vector<ChromeItem> items;  // close, maximise, minimise, then the toolbar last button first
    ChromeRect title;
};

// The band of a view client area client_width wide (negative when unknown).
BandLayout caption_buttons(int32_t client_width, double scale, bool maximized, const MenuContext& context,
                           const MeasureText& measure);

struct ChipLayout {
    std::vector<DisplayChip> chips;
    int32_t x_end = 0;  // where the status text may begin
};

// The chips after the title text, between x_start and x_limit.
ChipLayout title_bar_chips(std::string_view title, const std::vector<DisplayChoice>& choices, int32_t x_start,
                           int32_t x_limit, double scale, bool fullscreen, const MeasureText& measure);

// The item under (x, y) in view client coordinates; nothing above or below the
// band and always in fullscreen (band_height 0).
ChromeKey title_hit_test(const BandLayout& band, const ChipLayout& chips, int32_t band_height, int32_t x, int32_t y);

// The window manager's answer for a point of the band: the caption drags, items
// are client area, caption buttons are theirs.
inline constexpr int32_t kHitClient = 1;
inline constexpr int32_t kHitCaption = 2;
inline constexpr int32_t kHitMinButton = 8;
inline constexpr int32_t kHitMaxButton = 9;
inline constexpr int32_t kHitTop = 12;
inline constexpr int32_t kHitTopLeft = 13;
inline constexpr int32_t kHitTopRight = 14;
inline constexpr int32_t kHitClose = 20;

int32_t band_hit_code(const ChromeKey& hit);
// The top resize strip of a window that is not maximised: y within frame.
std::optional<int32_t> top_strip_hit_code(bool maximized, int32_t x, int32_t y, int32_t frame, int32_t video_width);
// A caption button's hit code back to its key; nothing for any other code.
ChromeKey key_for_hit_code(int32_t code);

// Hover and press of one set of items.
struct ChromePointer {
    ChromeKey hover;
    ChromeKey pressed;

    // True when the hover changed, so the items need painting.
    bool set_hover(const ChromeKey& key);
    void press(const ChromeKey& key) { pressed = key; }
    // The key to run: the one pressed, when the release is on it.
    std::optional<ChromeKey> release(const ChromeKey& at_release);
};

// What a click on an item does.
struct ChromeAction {
    enum class Kind : uint8_t {
        Command,       // run command
        Menu,          // open the popup menu menu_mode 2 px below the item
        CollapseEdge,  // close the edge toolbar's panel
        Maximize,
        Restore,
        Nothing,
    };
    Kind kind = Kind::Nothing;
    ViewCommand command;
    uint8_t menu_mode = 0;

    bool operator==(const ChromeAction&) const = default;
};

ChromeAction chrome_item_action(const ChromeKey& key, bool maximized);

}  // namespace vesko
