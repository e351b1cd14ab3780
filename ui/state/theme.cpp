#include "ui/state/theme.h"

#include <nlohmann/json.hpp>

namespace vesko::ui {

namespace {

std::optional<uint8_t> hex_byte(std::string_view two) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    const int hi = digit(two[0]);
    const int lo = digit(two[1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    return static_cast<uint8_t>(hi * 16 + lo);
}

}  // namespace

std::optional<Rgba> parse_hex_color(std::string_view text) {
    if ((text.size() != 7 && text.size() != 9) || text[0] != '#') return std::nullopt;
    Rgba c;
    uint8_t* out[4] = {&c.r, &c.g, &c.b, &c.a};
    for (size_t i = 0; i * 2 + 1 < text.size(); ++i) {
        auto b = hex_byte(text.substr(1 + i * 2, 2));
        if (!b) return std::nullopt;
        *out[i] = *b;
    }
    return c;
}

Rgba Theme::color(std::string_view key) const {
    for (const auto& [k, c] : colors) {
        if (k == key) return c;
    }
    return Rgba{255, 0, 255, 255};
}

bool Theme::has(std::string_view key) const {
    for (const auto& entry : colors) {
        if (entry.first == key) return true;
    }
    return false;
}

const Theme* ThemeRegistry::find(std::string_view name) const {
    for (const Theme& t : themes) {
        if (t.name == name) return &t;
    }
    return nullptr;
}

const Theme* ThemeRegistry::active() const {
    const std::optional<size_t>& index = dark_mode ? dark : light;
    return index ? &themes[*index] : nullptr;
}

Status load_theme_set(ThemeRegistry& registry, std::string_view json) {
    auto doc = nlohmann::ordered_json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return fail("the theme set is not valid JSON");
    auto themes = doc.find("themes");
    if (themes == doc.end() || !themes->is_array()) return fail("the theme set has no themes");
    std::vector<Theme> loaded;
    for (const auto& t : *themes) {
        if (!t.is_object() || !t.contains("name") || !t["name"].is_string()) return fail("a theme has no name");
        Theme theme;
        theme.name = t["name"].get<std::string>();
        theme.dark = t.value("mode", std::string()) == "dark";
        theme.font_size = t.value("font.size", 14.0);
        theme.radius = t.value("radius", 6.0);
        theme.radius_lg = t.value("radius.lg", 8.0);
        if (auto colors = t.find("colors"); colors != t.end() && colors->is_object()) {
            for (const auto& [key, value] : colors->items()) {
                auto c = value.is_string() ? parse_hex_color(value.get<std::string>()) : std::nullopt;
                if (!c) return fail(fmt::format("theme {}: colour {} is not #rrggbb or #rrggbbaa", theme.name, key));
                theme.colors.emplace_back(key, *c);
            }
        }
        loaded.push_back(std::move(theme));
    }
    for (Theme& t : loaded) registry.themes.push_back(std::move(t));
    return {};
}

Status install_theme(ThemeRegistry& registry, std::string_view json) {
    if (auto loaded = load_theme_set(registry, json); !loaded) return loaded;
    auto index_of = [&](std::string_view name) -> std::optional<size_t> {
        for (size_t i = 0; i < registry.themes.size(); ++i) {
            if (registry.themes[i].name == name) return i;
        }
        return std::nullopt;
    };
    if (auto i = index_of("vesko Light")) registry.light = i;
    if (auto i = index_of("vesko Dark")) registry.dark = i;
    return {};
}

bool appearance_is_dark(Appearance appearance, bool system_dark) {
    switch (appearance) {
        case Appearance::Light: return false;
        case Appearance::Dark: return true;
        case Appearance::System: break;
    }
    return system_dark;
}

}  // namespace vesko::ui
