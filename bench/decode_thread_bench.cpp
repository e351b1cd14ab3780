// What the render thread pays for decoding through the decode thread (which lets it walk
// away from a decoder that never returns) instead of calling libavcodec itself: per-frame
// decode time of 1920x1080 H.264 and HEVC in the viewer's own decoder settings, both ways
// side by side, one frame of each in turn.
//
//   decode_thread_bench [ROUNDS]     (default 5; the figures are medians over the rounds
//                                     of each round's median)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include <fmt/format.h>

#include "core/base/clock.h"
#include "platform/testing/test_streams.h"
#include "viewer/decode/decode_thread.h"
#include "viewer/decode/video_decoder.h"

using namespace vesko;

namespace {

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

VideoDecoder open(VideoCodec codec, bool on_decode_thread) {
    DecoderSetup setup;
    setup.codec = codec;
    setup.allow_hardware = false;
    auto transform = open_ffmpeg_decoder(setup);
    if (!transform) {
        fmt::print(stderr, "open the decoder: {:#}\n", transform.error());
        std::exit(1);
    }
    std::unique_ptr<DecoderTransform> decoder = std::move(*transform);
    if (on_decode_thread) {
        auto moved = run_on_decode_thread(std::move(decoder), [] { return false; });
        if (!moved) {
            fmt::print(stderr, "{:#}\n", moved.error());
            std::exit(1);
        }
        decoder = std::move(*moved);
    }
    return VideoDecoder{make_libav_decoder(std::move(decoder), 60), "bench", false};
}

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_QUIET);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    fmt::print("decode_thread_bench: 1920x1080, 120 frames, {} rounds\n", rounds);
    for (VideoCodec codec : {VideoCodec::H264, VideoCodec::Hevc}) {
        testing::TestStreamShape shape;
        shape.codec = codec;
        shape.width = 1920;
        shape.height = 1080;
        shape.frames = 120;
        shape.kbps = 25'000;
        shape.noisy = true;
        auto units = testing::encode_test_stream(shape);
        if (!units) {
            fmt::print(stderr, "encode: {:#}\n", units.error());
            return 1;
        }
        std::vector<double> direct_medians, threaded_medians;
        for (int round = 0; round < rounds; ++round) {
            VideoDecoder direct = open(codec, false);
            VideoDecoder threaded = open(codec, true);
            std::vector<double> direct_ms, threaded_ms;
            for (uint32_t i = 0; i < units->size(); ++i) {
                for (bool on_thread : {false, true}) {
                    const uint64_t t0 = now_micros();
                    DecodeOutput out = decode_access_unit(on_thread ? threaded : direct, (*units)[i].data, i);
                    const double ms = static_cast<double>(now_micros() - t0) / 1000.0;
                    if (!out.picture) fmt::print(stderr, "frame {}: no picture\n", i);
                    (on_thread ? threaded_ms : direct_ms).push_back(ms);
                }
            }
            direct_medians.push_back(median(direct_ms));
            threaded_medians.push_back(median(threaded_ms));
        }
        const double a = median(direct_medians);
        const double b = median(threaded_medians);
        fmt::print(
            "  {:5}  on the render thread {:6.3f} ms/frame  through the decode thread {:6.3f} ms/frame  "
            "({:+.3f} ms)\n",
            codec == VideoCodec::Hevc ? "HEVC" : "H.264", a, b, b - a);
    }
    return 0;
}
