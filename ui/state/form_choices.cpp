#include "ui/state/form_choices.h"

namespace vesko::ui {

size_t resolution_row(Resolution resolution) {
    const auto row = static_cast<size_t>(resolution);
    return row < kResolutionItems.size() ? row : 0;
}

std::optional<Resolution> resolution_from_item(std::string_view text) {
    for (size_t i = 0; i < kResolutionItems.size(); ++i) {
        if (kResolutionItems[i] == text) return static_cast<Resolution>(i);
    }
    return std::nullopt;
}

std::array<std::string_view, 3> codec_items(uint8_t hevc_support) {
    return {kCodecAutoItem, kCodecH264Item, hevc_support == 0 ? kCodecHevcNoDecoderItem : kCodecHevcItem};
}

size_t codec_row(Codec codec) {
    switch (codec) {
        case Codec::Hevc: return 2;
        case Codec::H264: return 1;
        case Codec::Auto: break;
    }
    return 0;
}

std::optional<Codec> codec_from_item(std::string_view text) {
    if (text == kCodecAutoItem) return Codec::Auto;
    if (text == kCodecH264Item) return Codec::H264;
    if (text == kCodecHevcItem || text == kCodecHevcNoDecoderItem) return Codec::Hevc;
    return std::nullopt;
}

std::optional<uint16_t> fps_for_chip(size_t index) {
    if (index >= kFpsChips.size()) return std::nullopt;
    return kFpsChips[index];
}

std::optional<Quality> quality_for_chip(size_t index) {
    if (index > static_cast<size_t>(Quality::Custom)) return std::nullopt;
    return static_cast<Quality>(index);
}

}  // namespace vesko::ui
