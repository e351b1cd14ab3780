// Short libx265 streams for the built-in decoder's tests, and libavcodec's own decode of
// them to compare with. Linking this in also leaves libx265's leaks out of sanitizer runs.
#pragma once

#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "core/base/bytes.h"

namespace vesko::testing {

struct StreamSpec {
    int width = 320, height = 192;
    int frames = 6;
    AVPixelFormat format = AV_PIX_FMT_YUV420P;
    std::string params;  // x265 options after the test's own (ultrafast, no B frames)
};

// One Annex B access unit per element; empty when libx265 refuses the settings.
std::vector<Bytes> encode(const StreamSpec& shape);

// Every picture libavcodec's HEVC decoder (one thread) makes of the packets, handed to
// `picture` in output order; none when the decoder will not open.
void decode_with_libavcodec(const std::vector<Bytes>& packets, const std::function<void(const AVFrame&)>& picture,
                            bool low_delay = false);

}  // namespace vesko::testing
