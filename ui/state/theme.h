// The built-in theme set ("vesko Dark", "vesko Light"), the registry the widgets are
// coloured from, and which of the two is in force for an appearance choice.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/config/config.h"

namespace vesko::ui {

// The theme set as JSON text (7,264 bytes): name, author and the two themes with 83 colours each.
extern const std::string_view kThemeSetJson;

struct Rgba {
    uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Rgba&) const = default;
};

// "#rrggbb" or "#rrggbbaa", lower or upper case; none for anything else.
std::optional<Rgba> parse_hex_color(std::string_view text);

struct Theme {
    std::string name;
    bool dark = false;
    double font_size = 14;
    double radius = 6;
    double radius_lg = 8;
    std::vector<std::pair<std::string, Rgba>> colors;  // in the set's order

    // The colour of key; magenta for a key the theme lacks, so a typo shows at a glance.
    Rgba color(std::string_view key) const;
    bool has(std::string_view key) const;
};

// The registry: every theme loaded, and the light and dark one in force.
struct ThemeRegistry {
    std::vector<Theme> themes;
    std::optional<size_t> light;
    std::optional<size_t> dark;
    bool dark_mode = true;  // the registry starts dark until an appearance is applied

    const Theme* find(std::string_view name) const;
    // The theme in force; null when the mode's theme was never set.
    const Theme* active() const;
};

// Loads a theme-set text into registry (adds its themes).
Status load_theme_set(ThemeRegistry& registry, std::string_view json);

// install_theme: the built-in set, "vesko Light" and "vesko Dark" as the two modes' themes.
// The error (already with its context) is what start-up writes as "theme: {}".
Status install_theme(ThemeRegistry& registry, std::string_view json = kThemeSetJson);

// Whether an appearance shows the dark theme; system_dark is the desktop's own preference.
bool appearance_is_dark(Appearance appearance, bool system_dark);

}  // namespace vesko::ui
