// Short libx265 streams for the built-in decoder's tests.
#pragma once

#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "core/protocol/wire.h"

namespace vesko::testing {

struct StreamSpec {
    int width = 320, height = 192;
    int frames = 6;
    AVPixelFormat format = AV_PIX_FMT_YUV420P;
    std::string params;  // x265 options after the test's own (ultrafast, no B frames)
};

// One Annex B access unit per element; empty when libx265 refuses the settings.
std::vector<Bytes> encode(const StreamSpec& shape);

}  // namespace vesko::testing
