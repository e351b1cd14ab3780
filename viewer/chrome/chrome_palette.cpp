#include "viewer/chrome/chrome_palette.h"

#include "viewer/chrome/chrome_layout.h"

namespace vesko {

const ChromePalette kDarkPalette = {"#202020", "#373737", "#444444", "#26384A", "#EBEBEB",
                                    "#969696", "#60CDFF", "#3A3A3A", "#4A4A4A"};
const ChromePalette kLightPalette = {"#F3F3F3", "#E4E4E4", "#D6D6D6", "#DAE8F8", "#1B1B1B",
                                     "#696969", "#005FB8", "#FFFFFF", "#D0D0D0"};

const ChromePalette& choose_palette(Appearance appearance, std::optional<bool> system_dark) {
    switch (appearance) {
        case Appearance::Light: return kLightPalette;
        case Appearance::Dark: return kDarkPalette;
        case Appearance::System: break;
    }
    return system_dark.value_or(false) ? kDarkPalette : kLightPalette;
}

ItemColors chrome_item_colors(uint8_t kind, bool hovered, bool pressed, bool active, bool window_active,
                              const ChromePalette& palette) {
    if (kind == kCloseItem) {
        if (pressed) return {kClosePressed, false, kCloseGlyph};
        if (hovered) return {kCloseHover, false, kCloseGlyph};
        return {std::nullopt, false, window_active ? palette.text : palette.text_dim};
    }
    if (kind == kMinimizeItem || kind == kMaximizeItem) {
        std::optional<std::string_view> fill;
        if (pressed) {
            fill = palette.pressed;
        } else if (hovered) {
            fill = palette.hover;
        }
        return {fill, false, hovered || window_active ? palette.text : palette.text_dim};
    }
    const std::string_view content = active ? palette.accent : palette.text;
    if (pressed) return {palette.pressed, true, content};
    if (hovered) return {palette.hover, true, content};
    if (active) return {palette.active_fill, true, content};
    return {std::nullopt, true, content};
}

ChipColors chip_colors(bool current, bool hovered, bool pressed, const ChromePalette& palette) {
    if (current) return {palette.chip_fill, palette.chip_border, palette.text};
    if (pressed) return {palette.pressed, std::nullopt, hovered ? palette.text : palette.text_dim};
    if (hovered) return {palette.hover, std::nullopt, palette.text};
    return {std::nullopt, std::nullopt, palette.text_dim};
}

std::string_view title_text_color(bool window_active, const ChromePalette& palette) {
    return window_active ? palette.text : palette.text_dim;
}

}  // namespace vesko
