// Encode time per frame, from submit to the finished access unit on the sink, for every
// encoder of this machine that opens, at 1920x1080 and 3840x2160.
//
//   encode_bench [FRAMES]     (default 120 frames per encoder and size)
//
// Frames are submitted one at a time, each after the previous one came out, so the
// figures are the encoder's latency, not its throughput with a queue.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "client/src/host/encoder.h"
#include "core/base/clock.h"
#include "platform/linux/ffmpeg_encoder.h"

using namespace vesko;

namespace {

struct Frame {
    uint32_t width, height;
    std::vector<uint8_t> bytes;
};

// Desktop-like content: gradient, rows of glyph-like marks, and a window that moves
// 16 pixels per frame, with a little noise so no frame repeats exactly.
std::shared_ptr<Frame> make_frame(uint32_t width, uint32_t height, uint32_t index) {
    auto frame = std::make_shared<Frame>(Frame{width, height, std::vector<uint8_t>(size_t{width} * height * 3 / 2)});
    uint8_t* y = frame->bytes.data();
    uint8_t* uv = y + size_t{width} * height;
    uint32_t seed = 99 + index;
    const uint32_t window_x = (index * 16) % (width / 2);
    for (uint32_t row = 0; row < height; ++row) {
        for (uint32_t x = 0; x < width; ++x) {
            int value = 30 + static_cast<int>((x + 2 * row) * 120 / (width + 2 * height));
            if ((x / 3 + row / 5) % 4 == 0 && (row % 20) < 10) value = 210;
            if (x >= window_x && x < window_x + width / 3 && row >= height / 4 && row < height / 2) {
                value = 180 - static_cast<int>((x - window_x) % 50);
            }
            seed = seed * 1664525 + 1013904223;
            value += static_cast<int>((seed >> 28) & 3);
            y[size_t{row} * width + x] = static_cast<uint8_t>(std::clamp(value, 16, 235));
        }
    }
    for (uint32_t row = 0; row < height / 2; ++row) {
        for (uint32_t x = 0; x < width / 2; ++x) {
            uv[size_t{row} * width + 2 * x] = static_cast<uint8_t>(100 + (x * 50) / (width / 2));
            uv[size_t{row} * width + 2 * x + 1] = static_cast<uint8_t>(150 - (row * 40) / (height / 2));
        }
    }
    return frame;
}

Nv12Picture view(const std::shared_ptr<Frame>& frame) {
    Nv12Picture picture;
    picture.y = frame->bytes.data();
    picture.uv = frame->bytes.data() + size_t{frame->width} * frame->height;
    picture.y_stride = frame->width;
    picture.uv_stride = frame->width;
    picture.width = frame->width;
    picture.height = frame->height;
    picture.lease = frame;
    return picture;
}

class OneCandidate final : public EncoderEnumerator {
public:
    OneCandidate(VideoCodec codec, std::shared_ptr<EncoderCandidate> candidate)
        : codec_(codec), candidate_(std::move(candidate)) {}
    std::vector<std::shared_ptr<EncoderCandidate>> find(VideoCodec codec) override {
        if (codec != codec_) return {};
        return {candidate_};
    }

private:
    VideoCodec codec_;
    std::shared_ptr<EncoderCandidate> candidate_;
};

struct Arrivals {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t count = 0;
    uint64_t last_arrival_us = 0;
    uint64_t bytes = 0;
};

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * double(values.size() - 1) + 0.5));
    return values[index];
}

void bench(VideoCodec codec, const std::shared_ptr<EncoderCandidate>& candidate, uint32_t width, uint32_t height,
           uint32_t kbps, uint32_t frames) {
    const std::string name = candidate->friendly_name();
    OneCandidate encoders(codec, candidate);
    auto arrivals = std::make_shared<Arrivals>();
    FrameSink sink = [arrivals](EncodedFrame frame) {
        const uint64_t now = now_micros();
        std::lock_guard lock(arrivals->mutex);
        ++arrivals->count;
        arrivals->last_arrival_us = now;
        arrivals->bytes += frame.data.size();
        arrivals->changed.notify_all();
    };
    constexpr uint32_t kFps = 60;
    auto encoder = open_video_encoder(encoders, 0, width, height, kFps, kbps, codec, make_frame_id_counter(), sink,
                                      std::make_shared<EncoderStats>());
    if (!encoder) {
        fmt::print("{:<34} {}x{}  did not open: {:#}\n", name, width, height, encoder.error());
        return;
    }
    constexpr uint32_t kDistinctFrames = 8;
    std::vector<std::shared_ptr<Frame>> pictures;
    for (uint32_t i = 0; i < kDistinctFrames; ++i) pictures.push_back(make_frame(width, height, i));

    std::vector<double> times_ms;
    uint64_t capture_us = 1'000'000;
    for (uint32_t i = 0; i < frames; ++i) {
        if (!encoder->wait_for_credit(std::chrono::seconds(10))) {
            fmt::print("{:<34} {}x{}  no input credit\n", name, width, height);
            return;
        }
        capture_us += 1'000'000 / kFps;
        const uint64_t submitted = now_micros();
        if (auto status = encoder->shared->submit(view(pictures[i % kDistinctFrames]), capture_us); !status) {
            fmt::print("{:<34} {}x{}  submit failed: {:#}\n", name, width, height, status.error());
            return;
        }
        std::unique_lock lock(arrivals->mutex);
        if (!arrivals->changed.wait_for(lock, std::chrono::seconds(10), [&] { return arrivals->count > i; })) {
            fmt::print("{:<34} {}x{}  no output for frame {}\n", name, width, height, i);
            return;
        }
        // The first frames include the encoder's warm-up; they stay out of the figures.
        if (i >= 5) times_ms.push_back(double(arrivals->last_arrival_us - submitted) / 1000.0);
    }
    encoder_shutdown(std::move(*encoder));
    const double mbits = double(arrivals->bytes) * 8 * kFps / frames / 1e6;
    fmt::print("{:<34} {}x{}  median {:7.2f} ms  p99 {:7.2f} ms  ({} frames, {:.1f} Mbit/s at {} fps)\n", name, width,
               height, percentile(times_ms, 0.5), percentile(times_ms, 0.99), times_ms.size(), mbits, kFps);
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t frames = 120;
    if (argc > 1) frames = static_cast<uint32_t>(std::max(10L, std::strtol(argv[1], nullptr, 10)));
    const EncoderDevices devices = scan_encoder_devices();
    struct Size {
        uint32_t width, height, kbps;
    };
    const Size sizes[] = {{1920, 1080, 20'000}, {3840, 2160, 50'000}};
    for (const VideoCodec codec : {VideoCodec::H264, VideoCodec::Hevc}) {
        for (const auto& candidate : ffmpeg_encoder_candidates(codec, devices)) {
            for (const Size& size : sizes) bench(codec, candidate, size.width, size.height, size.kbps, frames);
        }
    }
    return 0;
}
