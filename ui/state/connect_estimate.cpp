#include "ui/state/connect_estimate.h"

#include <algorithm>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "core/base/parse.h"
#include "ui/state/form_choices.h"

namespace vesko::ui {

namespace {

// Above this many pixels H.264 struggles and the panel suggests HEVC.
constexpr uint64_t k4kPixels = 4'096'000;
constexpr uint32_t kHighBitrateKbps = 150'000;

}  // namespace

std::optional<DisplaySize> chosen_display_size(const DiscoveredDevice& device, uint32_t display_id) {
    auto it = std::find_if(device.displays.begin(), device.displays.end(),
                           [&](const DisplayInfo& d) { return d.id == display_id; });
    if (it == device.displays.end()) {
        it = std::find_if(device.displays.begin(), device.displays.end(),
                          [](const DisplayInfo& d) { return d.primary; });
    }
    if (it == device.displays.end()) return std::nullopt;
    return DisplaySize{it->width, it->height};
}

std::optional<DisplaySize> typed_host_display_size(const AppState& app, std::string_view address_text) {
    const auto target = parse_host_port(address_text);
    if (!target) return std::nullopt;
    const DiscoveredDevice* device = app.find_device(target->first, target->second);
    if (!device) return std::nullopt;
    return chosen_display_size(*device, app.display_id);
}

StreamEstimate stream_estimate(const Settings& settings, std::optional<DisplaySize> native, uint8_t hevc_support) {
    const bool hevc_ok = hevc_support != 0;
    const DisplaySize picture = stream_picture_size(settings.resolution, native.value_or(kAssumedDisplaySize));

    StreamEstimate e;
    e.width = picture.width;
    e.height = picture.height;
    e.fps = settings.fps;
    e.hevc = stream_codec(settings.codec, hevc_ok, picture) == VideoCodec::Hevc;
    e.bitrate_kbps = bitrate_kbps(settings, picture.width, picture.height);

    const uint64_t pixels = uint64_t{picture.width} * picture.height;
    if (pixels > k4kPixels && !e.hevc) e.hints.push_back(kHint4kH264);
    if (e.hevc && hevc_support == 0) e.hints.push_back(kHintNoHevcDecoder);
    if (e.bitrate_kbps > kHighBitrateKbps) e.hints.push_back(kHintHighBitrate);
    return e;
}

StreamEstimate stream_estimate(const AppState& app, std::string_view address_text) {
    return stream_estimate(app.config.settings, typed_host_display_size(app, address_text), app.hevc_support);
}

std::string estimate_text(const StreamEstimate& e) {
    // fmt rounds the exact binary value, so 4.5 shows as 4 (half to even), as printf would.
    return fmt::format("预计 {}×{} @ {} fps  ·  {}  ·  约 {:.0f} Mbit/s", e.width, e.height, e.fps,
                       e.hevc ? "HEVC" : "H.264", static_cast<double>(e.bitrate_kbps) / 1000.0);
}

std::optional<uint32_t> custom_mbps_from_text(std::string_view text) {
    const Result<uint32_t> value = parse_unsigned<uint32_t>(trim_blanks(text));
    if (!value) return std::nullopt;
    return std::clamp(*value, kMinCustomMbps, kMaxCustomMbps);
}

}  // namespace vesko::ui

namespace vesko::ui {

ConnectPanelModel connect_panel_model(const AppState& app, std::string_view address_text, bool has_display_rows) {
    ConnectPanelModel m;
    const Settings& settings = app.config.settings;
    m.estimate = stream_estimate(app, address_text);
    for (size_t i = 0; i < kFpsChips.size(); ++i) {
        if (kFpsChips[i] == settings.fps) m.fps_chip = i;
    }
    m.quality_chip = static_cast<size_t>(settings.quality);
    m.show_display_row = has_display_rows;
    m.show_bitrate_row = settings.quality == Quality::Custom;
    m.notice = app.session_notice;
    m.notice_is_error = app.session_notice_is_error;

    if (!app.session) {
        m.first_line = estimate_text(m.estimate);
        m.button_id = "connect";
        m.button_label = "连接";
        return m;
    }
    const Session& s = *app.session;
    const bool connected = s.connected && s.connected->load();
    std::string status;
    if (s.status) {
        const std::lock_guard lock(s.status->mutex);
        status = s.status->text;
    }
    m.form_enabled = false;
    m.button_id = "disconnect";
    if (connected) {
        m.state = PanelState::Connected;
        m.first_line = "会话进行中";
        m.status_line = status.empty() ? std::string(kSessionShortcuts) : status;
        m.button_label = "断开";
    } else {
        m.state = PanelState::Connecting;
        const std::string target = s.port == kDefaultControlPort ? s.host : fmt::format("{}:{}", s.host, s.port);
        m.first_line = fmt::format("正在连接 {}…", target);
        if (!status.empty()) m.status_line = status;
        m.button_label = "取消";
    }
    return m;
}

}  // namespace vesko::ui
