#include "viewer/chrome/chrome_layout.h"

#include <cmath>

#include "viewer/chrome/window_geometry.h"

namespace vesko {

namespace {

char16_t toolbar_glyph(uint8_t id, const MenuContext& context) {
    switch (id) {
        case kPictureButton: return u'\uE7F4';
        case kKeysButton: return u'\uE765';
        case kGameButton: return u'\uE7FC';
        case kAudioButton: return context.settings.audio ? u'\uE767' : u'\uE74F';
        case kStatsButton: return u'\uE9D9';
        case kFullscreenButton: return context.fullscreen ? u'\uE73F' : u'\uE740';
        case kMinimizeButton: return u'\uE921';
        case kDisconnectButton: return u'\uE7E8';
        default: return u'\uE712';
    }
}

int32_t button_width(const ChromeItem& item, double scale, const MeasureText& measure) {
    if (item.label.empty()) return scaled(36, scale);
    return scaled(36, scale) + scaled(8, scale) + measure(item.label);
}

}  // namespace

bool ChromeKey::operator==(const ChromeKey& other) const {
    if (kind != other.kind) return false;
    if (kind == kToolbarItem) return id == other.id;
    if (kind == kChipItem) return index == other.index;
    return true;
}

std::vector<ChromeItem> edge_toolbar_items(const MenuContext& context, bool with_window_buttons) {
    std::vector<ChromeItem> items;
    for (const ToolbarButton& button : toolbar_buttons(context, with_window_buttons)) {
        ChromeItem item;
        item.kind = kToolbarItem;
        item.id = button.id;
        item.label = std::string(button.label);
        item.glyph = toolbar_glyph(button.id, context);
        // The fullscreen button names its state by its label, never by a highlight.
        item.active = (button.id == kGameButton && context.game_mode) ||
                      (button.id == kStatsButton && context.settings.show_stats);
        items.push_back(std::move(item));
    }
    return items;
}

BandLayout caption_buttons(int32_t client_width, double scale, bool maximized, const MenuContext& context,
                           const MeasureText& measure) {
    BandLayout band;
    const int32_t w = client_width;
    const int32_t h = title_bar_height(scale, context.fullscreen);
    const int32_t caption = scaled(46, scale);
    auto caption_item = [&](uint8_t kind, char16_t glyph, int32_t left, int32_t right) {
        ChromeItem item;
        item.kind = kind;
        item.glyph = glyph;
        item.rect = {left, 0, right, h};
        band.items.push_back(std::move(item));
    };
    caption_item(kCloseItem, u'\uE8BB', w - caption, w);
    caption_item(kMaximizeItem, maximized ? u'\uE923' : u'\uE922', w - 2 * caption, w - caption);
    caption_item(kMinimizeItem, u'\uE921', w - 3 * caption, w - 2 * caption);

    int32_t x = w - 3 * caption - scaled(8, scale);
    std::vector<ChromeItem> buttons = edge_toolbar_items(context, false);
    const int32_t gap = scaled(2, scale);
    int64_t total = 0;
    for (const ChromeItem& button : buttons) total += gap + button_width(button, scale, measure);
    const bool labels = int64_t{x} - total >= scaled(220, scale);
    for (auto it = buttons.rbegin(); it != buttons.rend(); ++it) {
        const int32_t width = labels ? button_width(*it, scale, measure) : scaled(36, scale);
        it->rect = {x - width, scaled(4, scale), x, h - scaled(4, scale)};
        it->show_label = labels;
        x = it->rect.left - gap;
        band.items.push_back(std::move(*it));
    }
    band.title = {scaled(14, scale), 0, x - scaled(8, scale), h};
    return band;
}

ChipLayout title_bar_chips(std::string_view title, const std::vector<DisplayChoice>& choices, int32_t x_start,
                           int32_t x_limit, double scale, bool fullscreen, const MeasureText& measure) {
    ChipLayout layout;
    int32_t x = x_start + measure(title);
    if (choices.empty()) {
        layout.x_end = x + scaled(14, scale);
        return layout;
    }
    const int32_t m = scaled(10, scale);
    const int32_t g = scaled(4, scale);
    const int32_t h = title_bar_height(scale, fullscreen);
    int64_t total = 0;
    for (const DisplayChoice& choice : choices) total += g + 2 * m + measure(choice.label);
    x += scaled(12, scale);
    const bool long_labels = total <= int64_t{x_limit} - (int64_t{x} + scaled(60, scale));
    for (size_t i = 0; i < choices.size(); ++i) {
        const std::string& text = long_labels ? choices[i].label : choices[i].short_label;
        const int32_t w = measure(text) + 2 * m;
        if (int64_t{x} + w > x_limit) break;
        layout.chips.push_back({text, i, {x, scaled(6, scale), x + w, h - scaled(6, scale)}, choices[i].current});
        x += w + g;
    }
    layout.x_end = x + m;
    return layout;
}

ChromeKey title_hit_test(const BandLayout& band, const ChipLayout& chips, int32_t band_height, int32_t x, int32_t y) {
    if (y < 0 || band_height < 1 || y >= band_height) return {};
    for (const ChromeItem& item : band.items) {
        if (item.rect.contains(x, y)) return item.key();
    }
    for (const DisplayChip& chip : chips.chips) {
        if (chip.rect.contains(x, y)) return {kChipItem, 0, chip.index};
    }
    return {};
}

int32_t band_hit_code(const ChromeKey& hit) {
    switch (hit.kind) {
        case kToolbarItem:
        case kChipItem:
        case kChevronItem: return kHitClient;
        case kMinimizeItem: return kHitMinButton;
        case kMaximizeItem: return kHitMaxButton;
        case kCloseItem: return kHitClose;
        default: return kHitCaption;
    }
}

std::optional<int32_t> top_strip_hit_code(bool maximized, int32_t x, int32_t y, int32_t frame, int32_t video_width) {
    if (maximized || y >= frame) return std::nullopt;
    if (x < 2 * frame) return kHitTopLeft;
    if (x >= video_width - 2 * frame) return kHitTopRight;
    return kHitTop;
}

ChromeKey key_for_hit_code(int32_t code) {
    switch (code) {
        case kHitMinButton: return {kMinimizeItem, 0, 0};
        case kHitMaxButton: return {kMaximizeItem, 0, 0};
        case kHitClose: return {kCloseItem, 0, 0};
        default: return {};
    }
}

bool ChromePointer::set_hover(const ChromeKey& key) {
    if (key == hover) return false;
    hover = key;
    return true;
}

std::optional<ChromeKey> ChromePointer::release(const ChromeKey& at_release) {
    const ChromeKey was = pressed;
    pressed = {};
    if (was.is_nothing() || !(at_release == was)) return std::nullopt;
    return was;
}

ChromeAction chrome_item_action(const ChromeKey& key, bool maximized) {
    using Tag = ViewCommand::Tag;
    using Kind = ChromeAction::Kind;
    auto command = [](Tag tag) { return ChromeAction{Kind::Command, ViewCommand::of(tag), 0}; };
    auto menu = [](uint8_t mode) { return ChromeAction{Kind::Menu, {}, mode}; };
    switch (key.kind) {
        case kToolbarItem:
            switch (key.id) {
                case kPictureButton: return menu(kPictureMenu);
                case kKeysButton: return menu(kKeysMenu);
                case kGameButton: return command(Tag::ToggleGameMode);
                case kAudioButton: return command(Tag::ToggleAudio);
                case kStatsButton: return command(Tag::ToggleStats);
                case kFullscreenButton: return command(Tag::ToggleFullscreen);
                case kMinimizeButton: return command(Tag::Minimize);
                case kDisconnectButton: return command(Tag::Disconnect);
                case kMoreButton: return menu(kFullMenu);
                default: return {};
            }
        case kChipItem: return {Kind::Command, ViewCommand::choose_display(static_cast<size_t>(key.index)), 0};
        case kChevronItem: return {Kind::CollapseEdge, {}, 0};
        case kMinimizeItem: return command(Tag::Minimize);
        case kMaximizeItem: return {maximized ? Kind::Restore : Kind::Maximize, {}, 0};
        case kCloseItem: return command(Tag::Disconnect);
        default: return {};
    }
}

}  // namespace vesko
