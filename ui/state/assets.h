// The icons the main window draws, served by path like files. Two sources: the program's
// own five icons, which win, and the widget set's icons (drawn here too, since the toolkit
// brings none). Every icon is SVG stroked in "currentColor", which the painter replaces by
// the theme colour it draws with.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace vesko::ui {

struct IconAssets {
    // The bytes of the icon at exactly this path (case and all).
    static std::optional<std::string_view> load(std::string_view path);
    // The icon paths under prefix, in the program's order.
    static std::vector<std::string> list(std::string_view prefix);
};

// The widget set's own icons.
struct LibraryAssets {
    // The bytes, or a not-found error naming the path.
    static Result<std::string_view> load(std::string_view path);
    static Result<std::vector<std::string>> list(std::string_view prefix);
};

struct Assets {
    // The program's icons first, then the widget set's; none for an empty path.
    static Result<std::optional<std::string_view>> load(std::string_view path);
    // Both sources under prefix, sorted, each path once.
    static Result<std::vector<std::string>> list(std::string_view prefix);
};

// svg with every "currentColor" replaced by color (a "#rrggbb" text).
std::string tint_svg(std::string_view svg, std::string_view color);

}  // namespace vesko::ui
