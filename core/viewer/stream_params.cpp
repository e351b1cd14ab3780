#include "core/viewer/stream_params.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/saturate.h"

namespace vesko {

namespace {

constexpr uint32_t kMinEstimateKbps = 3'000;
constexpr uint32_t kMaxEstimateKbps = 400'000;
// Auto picks HEVC above this many pixels.
constexpr uint64_t kHevcPixels = 4'096'000;

double bits_per_pixel(Quality quality) {
    switch (quality) {
        case Quality::Smooth: return 0.04;
        case Quality::High: return 0.08;
        case Quality::Ultra: return 0.15;
        case Quality::Original: return 0.30;
        case Quality::Custom: break;
    }
    return 0.0;
}

// The picture the host will send for a preset box: the display fitted into it,
// aspect kept, never enlarged.
DisplaySize expected_picture(VideoSize box, DisplaySize display) {
    const double nw = display.width, nh = display.height;
    // fmin passes over a ratio that is not a number in favour of the other.
    const double s = std::fmin(std::fmin(box.width / nw, box.height / nh), 1.0);
    return {saturate_u32(std::round(nw * s)), saturate_u32(std::round(nh * s))};
}

VideoCodec auto_codec(bool hevc_ok, uint64_t width, uint64_t height) {
    return hevc_ok && width * height > kHevcPixels ? VideoCodec::Hevc : VideoCodec::H264;
}

}  // namespace

VideoSize resolution_box(Resolution resolution) {
    switch (resolution) {
        case Resolution::Native: return {0, 0};
        case Resolution::R2160: return {3840, 2160};
        case Resolution::R1944: return {3456, 1944};
        case Resolution::R1800: return {3200, 1800};
        case Resolution::R1440: return {2560, 1440};
        case Resolution::R1080: return {1920, 1080};
        case Resolution::R720: return {1280, 720};
    }
    return {0, 0};
}

uint32_t custom_mbps_in_force(const Settings& settings) {
    return std::clamp(settings.custom_mbps, kMinCustomMbps, kMaxCustomMbps);
}

uint32_t bitrate_kbps(const Settings& settings, uint32_t width, uint32_t height) {
    if (settings.quality == Quality::Custom) return custom_mbps_in_force(settings) * 1000;
    const double pixels = static_cast<double>(uint64_t{width} * height);
    const double estimate = settings.fps * pixels * bits_per_pixel(settings.quality) / 1000.0;
    return std::clamp(saturate_u32(estimate), kMinEstimateKbps, kMaxEstimateKbps);
}

DisplaySize stream_picture_size(Resolution resolution, DisplaySize display) {
    return resolution == Resolution::Native ? display : expected_picture(resolution_box(resolution), display);
}

VideoCodec stream_codec(Codec codec, bool hevc_ok, DisplaySize picture) {
    switch (codec) {
        case Codec::Hevc: return VideoCodec::Hevc;
        case Codec::H264: return VideoCodec::H264;
        case Codec::Auto: break;
    }
    return auto_codec(hevc_ok, picture.width, picture.height);
}

StreamParams stream_params_from_settings(const Settings& settings, std::string_view password, uint32_t display_id,
                                         std::optional<DisplaySize> native_size, bool hevc_ok) {
    const DisplaySize picture = stream_picture_size(settings.resolution, native_size.value_or(kAssumedDisplaySize));
    const VideoSize box = resolution_box(settings.resolution);

    StreamParams p;
    p.password = std::string(password);
    p.bitrate_kbps = bitrate_kbps(settings, picture.width, picture.height);
    p.display_id = display_id;
    p.width = box.width;
    p.height = box.height;
    p.fps = settings.fps;
    p.codec = stream_codec(settings.codec, hevc_ok, picture);
    p.cursor_in_video = settings.cursor_in_video;
    p.audio = settings.audio;
    p.clipboard = settings.clipboard;
    p.swap_ctrl_cmd = settings.swap_ctrl_cmd;
    return p;
}

StreamParams stream_params_for_session(const SessionParams& session, bool game_mode) {
    StreamParams p = stream_params_from_settings(session.settings, session.password, session.display_id,
                                                 session.native_size, session.hevc_ok);
    if (session.exact_size) {
        p.width = session.exact_size->width;
        p.height = session.exact_size->height;
        if (session.settings.codec == Codec::Auto) {
            p.codec = auto_codec(session.hevc_ok, p.width, p.height);
        }
    }
    if (session.bitrate_override) p.bitrate_kbps = *session.bitrate_override;
    p.cursor_in_video = p.cursor_in_video || game_mode;
    return p;
}

}  // namespace vesko
