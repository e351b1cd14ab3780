// What a viewer asks the host for in Hello, derived from its settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/video_codec.h"
#include "core/config/config.h"

namespace vesko {

// A size on the wire: the viewer's video area, or an exact stream box.
struct VideoSize {
    uint16_t width = 0;
    uint16_t height = 0;
    bool operator==(const VideoSize&) const = default;
};

// A display's own size in pixels.
struct DisplaySize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const DisplaySize&) const = default;
};

struct StreamParams {
    std::string password;  // as typed (UTF-8), sent unencoded
    uint32_t bitrate_kbps = 0;
    uint32_t display_id = 0;
    std::optional<VideoSize> viewport;  // sent only when present and both sides are nonzero
    // The box the host fits its display into, keeping the aspect ratio and never
    // enlarging it; 0 x 0 = the display's own size.
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t fps = 0;
    VideoCodec codec = VideoCodec::H264;
    bool cursor_in_video = false;
    bool audio = false;
    bool clipboard = false;
    bool swap_ctrl_cmd = false;  // not sent: the key swap towards a Mac host
    bool operator==(const StreamParams&) const = default;
};

// Everything one viewer session starts from.
struct SessionParams {
    std::string host;  // the address as the user gave it
    uint16_t port = 0;
    std::string password;
    std::optional<uint32_t> bitrate_override;  // kbit/s, replaces the computed bitrate
    Settings settings;
    std::optional<DisplaySize> native_size;  // the chosen display's own size when known
    uint32_t display_id = 0;
    std::optional<VideoSize> exact_size;  // replaces the resolution preset
    bool hevc_ok = true;                  // this PC decodes HEVC; true when not known
};

StreamParams stream_params_from_settings(const Settings& settings, std::string_view password, uint32_t display_id,
                                         std::optional<DisplaySize> native_size, bool hevc_ok);

// The bitrate a picture of width x height asks for under settings, kbit/s.
uint32_t bitrate_kbps(const Settings& settings, uint32_t width, uint32_t height);

// Assumed when the chosen display's size is not known.
inline constexpr DisplaySize kAssumedDisplaySize{2560, 1440};
// The range a custom bitrate is held to, Mbit/s.
inline constexpr uint32_t kMinCustomMbps = 2;
inline constexpr uint32_t kMaxCustomMbps = 400;

// The custom bitrate a session uses, Mbit/s: custom_mbps held to that range.
uint32_t custom_mbps_in_force(const Settings& settings);

// The picture the host will send of a display under a resolution setting: Native keeps the
// display's size; a preset fits the display into its box, aspect kept, never enlarged.
DisplaySize stream_picture_size(Resolution resolution, DisplaySize display);

// The codec a setting asks for; Auto takes HEVC for pictures above 4K-ish sizes when this PC
// decodes it.
VideoCodec stream_codec(Codec codec, bool hevc_ok, DisplaySize picture);

// game_mode: the session window's game mode, in which the host draws the pointer.
StreamParams stream_params_for_session(const SessionParams& session, bool game_mode);

// The requested box of each resolution preset.
VideoSize resolution_box(Resolution resolution);

}  // namespace vesko
