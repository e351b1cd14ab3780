// Which codec a video stream is in, on both roles and every layer. The viewer's setting,
// which may also leave the choice to the viewer ("Auto"), is `Codec` in the config.
#pragma once

#include <cstdint>
#include <string_view>

namespace vesko {

enum class VideoCodec : uint8_t { H264, Hevc };

// As logs and the session window write it.
constexpr std::string_view codec_label(VideoCodec codec) { return codec == VideoCodec::Hevc ? "HEVC" : "H.264"; }

}  // namespace vesko
