// Which of libavcodec's thread settings the viewer's HEVC decoder can live with: for each
// setting, how many damaged streams (about one bit in 200 flipped, one seed each) it
// decodes to the end within a few seconds rather than hanging, and what a clean frame costs
// to decode and how many frames late its picture comes out.
//
//   hevc_threads_bench [ROUNDS] [SEEDS] [NAME]   (default 5 rounds of the clean stream, 12
//                                                 seeds, every setting; NAME: those whose
//                                                 name contains it)
//
// The clean stream's settings run side by side, one frame of each in turn, every round;
// the figures are the medians over the rounds of each round's median. A decode that hangs
// is left behind on its thread (libavcodec offers no way to stop it) and the program ends
// with _exit.
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include <fmt/format.h>

#include "core/base/clock.h"
#include "platform/decoder_transform.h"
#include "platform/testing/test_streams.h"

using namespace vesko;

namespace {

constexpr auto kHangBound = std::chrono::seconds(4);
constexpr uint32_t kFlipOneIn = 200;

struct Setting {
    const char* name;
    DecoderThreads threads;
};

const Setting kSettings[] = {
    {"slice x8", {DecoderThreads::Kind::Slice, 8}}, {"slice x4", {DecoderThreads::Kind::Slice, 4}},
    {"slice x2", {DecoderThreads::Kind::Slice, 2}}, {"one thread", {DecoderThreads::Kind::Slice, 1}},
    {"frame x2", {DecoderThreads::Kind::Frame, 2}}, {"frame x4", {DecoderThreads::Kind::Frame, 4}},
};

std::unique_ptr<DecoderTransform> open_decoder(const DecoderThreads& threads, uint32_t width, uint32_t height) {
    DecoderSetup setup;
    setup.codec = VideoCodec::Hevc;
    setup.width = width;
    setup.height = height;
    setup.allow_hardware = false;
    setup.threads = threads;
    auto decoder = open_ffmpeg_decoder(setup);
    if (!decoder) {
        fmt::print(stderr, "open the decoder: {:#}\n", decoder.error());
        std::_Exit(1);
    }
    return std::move(*decoder);
}

// Pictures that came out for one access unit; errors count as none.
int decode_one(DecoderTransform& decoder, const std::vector<uint8_t>& unit, int64_t sample_time) {
    int pictures = 0;
    auto input = decoder.process_input(unit, sample_time);
    for (int round = 0; round < 32; ++round) {
        auto event = decoder.process_output();
        if (!event || std::holds_alternative<DecoderNeedMoreInput>(*event)) break;
        if (std::holds_alternative<DecodedPicture>(*event)) ++pictures;
    }
    if (input && *input == DecoderInputStatus::NotAccepting) (void)decoder.process_input(unit, sample_time);
    return pictures;
}

// Whether the whole damaged stream went through within the bound.
bool finishes(const DecoderThreads& threads, std::vector<testing::EncodedAccessUnit> units, uint32_t width,
              uint32_t height) {
    struct Done {
        std::mutex mutex;  // guards finished
        std::condition_variable changed;
        bool finished = false;
    };
    auto done = std::make_shared<Done>();
    std::thread([done, threads, units = std::move(units), width, height] {
        auto decoder = open_decoder(threads, width, height);
        for (size_t i = 0; i < units.size(); ++i) decode_one(*decoder, units[i].data, static_cast<int64_t>(i));
        decoder.reset();
        std::lock_guard lock(done->mutex);
        done->finished = true;
        done->changed.notify_all();
    }).detach();
    std::unique_lock lock(done->mutex);
    return done->changed.wait_for(lock, kHangBound, [&] { return done->finished; });
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_QUIET);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const uint32_t seeds = argc > 2 ? static_cast<uint32_t>(std::max(1, std::atoi(argv[2]))) : 12;
    const std::string only = argc > 3 ? argv[3] : "";
    testing::TestStreamShape shape;
    shape.codec = VideoCodec::Hevc;
    shape.width = 1920;
    shape.height = 1080;
    shape.frames = 60;
    shape.keyframe_interval = 30;
    shape.kbps = 25'000;
    shape.noisy = true;
    auto clean = testing::encode_test_stream(shape);
    if (!clean) {
        fmt::print(stderr, "encode: {:#}\n", clean.error());
        return 1;
    }
    fmt::print("hevc_threads_bench: {}x{}, {} frames, keyframe every {}; {} rounds, {} damaged streams\n", shape.width,
               shape.height, shape.frames, shape.keyframe_interval, rounds, seeds);

    std::vector<std::vector<double>> round_medians(std::size(kSettings));
    std::vector<int> delays(std::size(kSettings), -1);
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::unique_ptr<DecoderTransform>> decoders;
        for (const Setting& setting : kSettings) decoders.push_back(open_decoder(setting.threads, 1920, 1080));
        std::vector<std::vector<double>> ms(std::size(kSettings));
        std::vector<int> pictures(std::size(kSettings), 0);
        for (size_t f = 0; f < clean->size(); ++f) {
            for (size_t s = 0; s < std::size(kSettings); ++s) {
                const uint64_t t0 = now_micros();
                const int out = decode_one(*decoders[s], (*clean)[f].data, static_cast<int64_t>(f));
                ms[s].push_back(static_cast<double>(now_micros() - t0) / 1000.0);
                if (out > 0 && pictures[s] == 0 && delays[s] < 0) delays[s] = static_cast<int>(f);
                pictures[s] += out;
            }
        }
        for (size_t s = 0; s < std::size(kSettings); ++s) round_medians[s].push_back(median(ms[s]));
    }

    for (size_t s = 0; s < std::size(kSettings); ++s) {
        if (std::string(kSettings[s].name).find(only) == std::string::npos) continue;
        uint32_t finished = 0;
        std::string hung;
        for (uint32_t seed = 1; seed <= seeds; ++seed) {
            auto damaged = *clean;
            testing::flip_bits(damaged, seed, kFlipOneIn);
            if (finishes(kSettings[s].threads, std::move(damaged), 1920, 1080)) {
                ++finished;
            } else {
                hung += fmt::format(" {}", seed);
            }
        }
        fmt::print(
            "  {:10}  decode median {:6.2f} ms/frame  first picture after frame {:2}  damaged streams "
            "finished {:2}/{}{}\n",
            kSettings[s].name, median(round_medians[s]), delays[s], finished, seeds,
            hung.empty() ? "" : " (hung: seeds" + hung + ")");
        std::fflush(stdout);
    }
    std::fflush(stdout);
    _exit(0);
}
