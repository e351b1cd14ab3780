// The connect form's fixed choices: the resolution and codec select items and the chip
// values, and how a confirmed row or a clicked chip maps back to a setting.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/config/config.h"

namespace vesko::ui {

// Row i is Resolution value i.
inline constexpr std::array<std::string_view, 7> kResolutionItems = {
    "原生分辨率",    "4K  3840×2160",    "1944p  3456×1944", "1800p  3200×1800",
    "2K  2560×1440", "1080p  1920×1080", "720p  1280×720"};

inline constexpr std::string_view kCodecAutoItem = "自动（4K 用 HEVC，其余 H.264）";
inline constexpr std::string_view kCodecH264Item = "H.264";
inline constexpr std::string_view kCodecHevcItem = "HEVC (H.265)";
inline constexpr std::string_view kCodecHevcNoDecoderItem = "HEVC (H.265)（这台电脑不能解码）";

inline constexpr std::array<uint16_t, 5> kFpsChips = {30, 60, 90, 120, 144};

size_t resolution_row(Resolution resolution);
// A confirmed row text back to its resolution; none for a text no row has.
std::optional<Resolution> resolution_from_item(std::string_view text);

// The codec items as labelled when the view is built; hevc_support 0 marks the HEVC row.
std::array<std::string_view, 3> codec_items(uint8_t hevc_support);
size_t codec_row(Codec codec);
// Either label of the HEVC row gives Hevc, whatever hevc_support is now.
std::optional<Codec> codec_from_item(std::string_view text);

std::optional<uint16_t> fps_for_chip(size_t index);
std::optional<Quality> quality_for_chip(size_t index);

}  // namespace vesko::ui
