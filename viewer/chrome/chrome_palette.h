// The chrome's two palettes, the light or dark choice between them and the
// colours one item or chip is drawn in. Colours are "#RRGGBB" texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/config/config.h"

namespace vesko {

struct ChromePalette {
    std::string_view background;   // band background
    std::string_view hover;        // hovered button, chip, minimise or maximise
    std::string_view pressed;      // while pressed
    std::string_view active_fill;  // a switched-on toolbar button
    std::string_view text;         // title, glyphs and labels; hovered and current chips
    std::string_view text_dim;     // inactive title and caption glyphs, status text, chips at rest
    std::string_view accent;       // glyph and label of a switched-on toolbar button
    std::string_view chip_fill;    // the current display chip
    std::string_view chip_border;  // its 1 px outline

    bool operator==(const ChromePalette&) const = default;
};

extern const ChromePalette kDarkPalette;
extern const ChromePalette kLightPalette;

inline constexpr std::string_view kCloseHover = "#C42B1C";
inline constexpr std::string_view kClosePressed = "#961E14";
inline constexpr std::string_view kCloseGlyph = "#FFFFFF";

// The process's appearance; System follows the desktop's scheme, which is
// unknown (light) when it could not be read.
const ChromePalette& choose_palette(Appearance appearance, std::optional<bool> system_dark);

struct ItemColors {
    std::optional<std::string_view> fill;  // none: the background shows
    bool rounded = false;                  // rounded corners rather than square
    std::string_view content;              // glyph and label
};

// One item of the band or the edge toolbar by its kind (0 to 5).
ItemColors chrome_item_colors(uint8_t kind, bool hovered, bool pressed, bool active, bool window_active,
                              const ChromePalette& palette);

struct ChipColors {
    std::optional<std::string_view> fill;
    std::optional<std::string_view> border;
    std::string_view text;
};

ChipColors chip_colors(bool current, bool hovered, bool pressed, const ChromePalette& palette);

// The title in the band: dimmed while the window is not active.
std::string_view title_text_color(bool window_active, const ChromePalette& palette);

}  // namespace vesko
