// Encoded streams for the viewer's decoder tests and benchmarks: synthetic moving
// pictures through libx264 or libx265 in the host's low-latency settings (no B-frames, a
// keyframe only where asked, parameter sets in front of every keyframe).
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/error.h"
#include "platform/encoder_transform.h"

namespace vesko::testing {

struct EncodedAccessUnit {
    std::vector<uint8_t> data;  // Annex B
    bool keyframe = false;
};

struct TestStreamShape {
    VideoCodec codec = VideoCodec::H264;
    uint32_t width = 320;
    uint32_t height = 240;
    uint32_t frames = 10;
    uint32_t keyframe_interval = 0;  // 0: only the first frame
    uint32_t kbps = 4'000;
    uint32_t first_picture = 0;  // the pictures' content moves with their number
    // Fine texture that changes every frame, so the encoder spends the bitrate a busy
    // desktop or a video would take.
    bool noisy = false;
};

// One access unit per frame, in order.
Result<std::vector<EncodedAccessUnit>> encode_test_stream(const TestStreamShape& shape);

// Flips about one bit in one_in of every access unit after its first four bytes (the start
// code stays), at positions drawn from seed: the same seed always damages the same bits.
void flip_bits(std::vector<EncodedAccessUnit>& units, uint32_t seed, uint32_t one_in);

// The synthetic picture number n in I420 (planes back to back, tight rows): a luma ramp,
// colour bars in the chroma and a block that moves with n.
std::vector<uint8_t> make_test_picture(uint32_t width, uint32_t height, uint32_t n, bool noisy = false);

}  // namespace vesko::testing
