// What the connect panel shows of the stream a connect would ask for: size, frame rate,
// codec, bitrate and warnings. Computed afresh at every render from the typed address and
// the stored settings, with the same rules the session's Hello uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config.h"
#include "core/viewer/stream_params.h"
#include "ui/state/app_state.h"

namespace vesko::ui {

inline constexpr std::string_view kHint4kH264 =
    "提示：4K 建议用 HEVC。Mac 的 H.264 编码 4K 一帧约 23 ms，HEVC 约 10 ms。";
inline constexpr std::string_view kHintNoHevcDecoder =
    "这台电脑不能解码 HEVC（显卡不支持 HEVC 硬件解码）：请改用 H.264。";
inline constexpr std::string_view kHintHighBitrate = "码率很高：需要千兆有线网络。Wi-Fi 下建议「超清」或更低。";

struct StreamEstimate {
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t fps = 0;
    bool hevc = false;
    uint32_t bitrate_kbps = 0;
    std::vector<std::string_view> hints;  // in the order the panel lists them
    bool operator==(const StreamEstimate&) const = default;
};

// The size of the display a connect to device would stream: the one with display_id, else the
// first primary one; none when neither is listed.
std::optional<DisplaySize> chosen_display_size(const DiscoveredDevice& device, uint32_t display_id);

// The chosen display's size of the discovered host typed in address_text, when there is one.
std::optional<DisplaySize> typed_host_display_size(const AppState& app, std::string_view address_text);

// native: the chosen display's own size, absent when not known. hevc_support: 0 cannot
// decode, 1 can, 2 not yet known (counted as can).
StreamEstimate stream_estimate(const Settings& settings, std::optional<DisplaySize> native, uint8_t hevc_support);
StreamEstimate stream_estimate(const AppState& app, std::string_view address_text);

// "预计 … Mbit/s", the first footer line of an idle panel.
std::string estimate_text(const StreamEstimate& estimate);

// The custom bitrate a text typed into the bitrate box stores, held to 2 ... 400 Mbit/s;
// absent (nothing stored) when the trimmed text is not an unsigned 32-bit decimal number.
std::optional<uint32_t> custom_mbps_from_text(std::string_view text);

}  // namespace vesko::ui

namespace vesko::ui {

enum class PanelState { Idle, Connecting, Connected };

inline constexpr std::string_view kSessionShortcuts =
    "远程窗口已打开。Ctrl+Alt+Shift+Q 断开，Ctrl+Alt+Shift+O 打开菜单。";

// The connect panel's texts and states at one render.
struct ConnectPanelModel {
    PanelState state = PanelState::Idle;
    bool form_enabled = true;  // inputs, selects and chips; off while a session exists
    std::string first_line;    // the estimate text, or the session's state
    std::optional<std::string> status_line;
    std::optional<std::string> notice;
    bool notice_is_error = false;
    std::string_view button_id;
    std::string_view button_label;
    std::optional<size_t> fps_chip;  // none when fps is not one of the chips' rates
    size_t quality_chip = 0;
    bool show_display_row = false;
    bool show_bitrate_row = false;
    StreamEstimate estimate;
};

// has_display_rows: the display select lists at least one display.
ConnectPanelModel connect_panel_model(const AppState& app, std::string_view address_text, bool has_display_rows);

}  // namespace vesko::ui
