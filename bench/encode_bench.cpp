// Encode time per frame, from submit to the finished access unit on the sink, for every
// encoder of this machine that opens, at 1920x1080 and 3840x2160.
//
//   encode_bench [FRAMES]     (default 120 frames per encoder and size)
//
// Frames are submitted one at a time, each after the previous one came out, so the
// figures are the encoder's latency, not its throughput with a queue. Each stream is
// decoded again and its PSNR (luma, against the submitted pictures) printed beside.
//
// Then libx264 alone at 1080p, its settings side by side (preset, slice threads, rate
// buffer, CABAC), each at 15 and 25 Mbit/s, so the production settings can be chosen by
// latency, bitrate and quality together.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "core/base/clock.h"
#include "host/encoder.h"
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

// Decodes an H.264 or HEVC stream frame by frame and sums the luma PSNR of each
// decoded picture against the picture submitted for it.
class PsnrMeter {
public:
    explicit PsnrMeter(VideoCodec codec) {
        const AVCodec* decoder = avcodec_find_decoder(codec == VideoCodec::Hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
        context_ = avcodec_alloc_context3(decoder);
        context_->thread_count = 1;
        if (avcodec_open2(context_, decoder, nullptr) < 0) {
            avcodec_free_context(&context_);
        }
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
    }
    ~PsnrMeter() {
        avcodec_free_context(&context_);
        av_frame_free(&frame_);
        av_packet_free(&packet_);
    }
    // One access unit, and the picture it was made of.
    void add(const std::vector<uint8_t>& unit, const Frame& source) {
        if (context_ == nullptr) return;
        if (av_new_packet(packet_, static_cast<int>(unit.size())) < 0) return;
        std::copy(unit.begin(), unit.end(), packet_->data);
        if (avcodec_send_packet(context_, packet_) >= 0) {
            while (avcodec_receive_frame(context_, frame_) >= 0) {
                double error = 0;
                for (uint32_t row = 0; row < source.height; ++row) {
                    const uint8_t* a = frame_->data[0] + static_cast<ptrdiff_t>(row) * frame_->linesize[0];
                    const uint8_t* b = source.bytes.data() + size_t{row} * source.width;
                    for (uint32_t x = 0; x < source.width; ++x) {
                        const int d = a[x] - b[x];
                        error += d * d;
                    }
                }
                const double mse = std::max(error / (double(source.width) * source.height), 1e-3);
                sum_db_ += 10 * std::log10(255.0 * 255.0 / mse);
                ++count_;
                av_frame_unref(frame_);
            }
        }
        av_packet_unref(packet_);
    }
    double mean_db() const { return count_ ? sum_db_ / static_cast<double>(count_) : 0; }

private:
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    double sum_db_ = 0;
    uint64_t count_ = 0;
};

struct Arrivals {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t count = 0;
    uint64_t last_arrival_us = 0;
    uint64_t bytes = 0;
    std::vector<uint8_t> last;
};

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * double(values.size() - 1) + 0.5));
    return values[index];
}

void bench(VideoCodec codec, const std::shared_ptr<EncoderCandidate>& candidate, uint32_t width, uint32_t height,
           uint32_t kbps, uint32_t frames) {
    const std::string name = candidate->friendly_name();
    const auto encoders = only_encoders(codec, {candidate});
    auto arrivals = std::make_shared<Arrivals>();
    FrameSink sink = [arrivals](EncodedFrame frame) {
        const uint64_t now = now_micros();
        std::lock_guard lock(arrivals->mutex);
        ++arrivals->count;
        arrivals->last_arrival_us = now;
        arrivals->bytes += frame.data.size();
        arrivals->last = std::move(frame.data);
        arrivals->changed.notify_all();
    };
    constexpr uint32_t kFps = 60;
    auto encoder = open_video_encoder(*encoders, 0, width, height, kFps, kbps, codec, make_frame_id_counter(), sink,
                                      std::make_shared<EncoderStats>());
    if (!encoder) {
        fmt::print("{:<34} {}x{}  did not open: {:#}\n", name, width, height, encoder.error());
        return;
    }
    constexpr uint32_t kDistinctFrames = 8;
    std::vector<std::shared_ptr<Frame>> pictures;
    for (uint32_t i = 0; i < kDistinctFrames; ++i) pictures.push_back(make_frame(width, height, i));

    std::vector<double> times_ms;
    PsnrMeter psnr(codec);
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
        psnr.add(arrivals->last, *pictures[i % kDistinctFrames]);
    }
    encoder_shutdown(std::move(*encoder));
    const double mbits = double(arrivals->bytes) * 8 * kFps / frames / 1e6;
    fmt::print(
        "{:<34} {}x{}  median {:7.2f} ms  p99 {:7.2f} ms  ({} frames, {:.1f} Mbit/s at {} fps, PSNR {:.1f} dB)\n", name,
        width, height, percentile(times_ms, 0.5), percentile(times_ms, 0.99), times_ms.size(), mbits, kFps,
        psnr.mean_db());
}

struct X264Setting {
    const char* preset;
    int threads;
    int buffer_frames;  // the rate buffer, in frames' worth of bits
    bool cabac;
};

// libx264 straight through libavcodec with the production encoder's options, one setting.
void sweep_one(const X264Setting& s, uint32_t kbps, const std::vector<std::shared_ptr<Frame>>& pictures,
               uint32_t frames) {
    constexpr int kFps = 60;
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) return;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    const uint32_t width = pictures[0]->width, height = pictures[0]->height;
    c->width = static_cast<int>(width);
    c->height = static_cast<int>(height);
    c->time_base = AVRational{1, kFps};
    c->framerate = AVRational{kFps, 1};
    c->pix_fmt = AV_PIX_FMT_NV12;
    c->bit_rate = int64_t{kbps} * 1000;
    c->rc_max_rate = c->bit_rate;
    c->rc_buffer_size = static_cast<int>(c->bit_rate * s.buffer_frames / kFps);
    c->gop_size = 100000;
    c->max_b_frames = 0;
    c->thread_count = s.threads;
    c->thread_type = FF_THREAD_SLICE;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", s.preset, 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    av_dict_set(&options, "forced-idr", "1", 0);
    av_dict_set(&options, "sc_threshold", "0", 0);
    if (s.cabac) av_dict_set(&options, "coder", "cabac", 0);
    if (avcodec_open2(c, codec, &options) < 0) {
        av_dict_free(&options);
        avcodec_free_context(&c);
        return;
    }
    av_dict_free(&options);
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    PsnrMeter psnr(VideoCodec::H264);
    std::vector<double> times_ms;
    uint64_t bytes = 0;
    size_t largest = 0;
    for (uint32_t i = 0; i < frames; ++i) {
        const Frame& source = *pictures[i % pictures.size()];
        frame->format = AV_PIX_FMT_NV12;
        frame->width = c->width;
        frame->height = c->height;
        frame->data[0] = const_cast<uint8_t*>(source.bytes.data());
        frame->data[1] = const_cast<uint8_t*>(source.bytes.data()) + size_t{width} * height;
        frame->linesize[0] = frame->linesize[1] = static_cast<int>(width);
        frame->pts = i;
        const uint64_t start = now_micros();
        if (avcodec_send_frame(c, frame) < 0) break;
        std::vector<uint8_t> unit;
        while (avcodec_receive_packet(c, packet) >= 0) {
            unit.insert(unit.end(), packet->data, packet->data + packet->size);
            av_packet_unref(packet);
        }
        if (i >= 5) {
            times_ms.push_back(double(now_micros() - start) / 1000.0);
            bytes += unit.size();
            largest = std::max(largest, unit.size());
        }
        psnr.add(unit, source);
    }
    fmt::print(
        "  {:<10} {} slice threads, buffer {} frame{}, {:<6}  {:5.1f} Mbit/s target  median {:6.2f} ms  p95 "
        "{:6.2f} ms  {:5.1f} Mbit/s  largest {:4.0f} KiB  PSNR {:.2f} dB\n",
        s.preset, s.threads, s.buffer_frames, s.buffer_frames == 1 ? " " : "s", s.cabac ? "CABAC" : "CAVLC",
        kbps / 1000.0, percentile(times_ms, 0.5), percentile(times_ms, 0.95),
        double(bytes) * 8 * kFps / double(times_ms.size()) / 1e6, double(largest) / 1024, psnr.mean_db());
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&c);
}

void sweep_x264(uint32_t frames) {
    av_log_set_level(AV_LOG_ERROR);
    std::vector<std::shared_ptr<Frame>> pictures;
    for (uint32_t i = 0; i < 8; ++i) pictures.push_back(make_frame(1920, 1080, i));
    const X264Setting settings[] = {
        {"superfast", 4, 1, true},  {"ultrafast", 4, 1, false}, {"ultrafast", 6, 1, false},
        {"ultrafast", 8, 1, false}, {"ultrafast", 6, 2, false}, {"ultrafast", 6, 1, true},
    };
    fmt::print("libx264 1920x1080 settings, {} frames each, one frame at a time:\n", frames);
    for (const uint32_t kbps : {15'000u, 25'000u}) {
        for (const X264Setting& s : settings) sweep_one(s, kbps, pictures, frames);
    }
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t frames = 120;
    if (argc > 1) frames = static_cast<uint32_t>(std::max(10L, std::strtol(argv[1], nullptr, 10)));
    // "sweep": only the libx264 settings.
    if (argc > 2 && std::string(argv[2]) == "sweep") {
        sweep_x264(frames);
        return 0;
    }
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
