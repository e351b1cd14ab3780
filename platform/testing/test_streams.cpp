#include "platform/testing/test_streams.h"

#include <algorithm>
#include <memory>
#include <random>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <fmt/format.h>

#include "platform/linux/ffmpeg_handles.h"

#if defined(__SANITIZE_ADDRESS__)
// libx265 3.5 never frees its copy of the parameters. Weak, because the encoder backend's
// object and the x265 stream encoder carry the same suppression when a test links them too;
// a test that encodes only through this file must not depend on the linker pulling either in.
extern "C" const char* __lsan_default_suppressions();
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
#endif

namespace vesko::testing {

std::vector<uint8_t> make_test_picture(uint32_t width, uint32_t height, uint32_t n, bool noisy) {
    const size_t luma = static_cast<size_t>(width) * height;
    const uint32_t cw = width / 2;
    const uint32_t ch = height / 2;
    std::vector<uint8_t> out(luma + 2 * static_cast<size_t>(cw) * ch);
    const uint32_t block = std::max<uint32_t>(width / 8, 2);
    const uint32_t bx = (n * 7) % std::max<uint32_t>(width - block, 1);
    const uint32_t by = (n * 3) % std::max<uint32_t>(height - block, 1);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const bool in_block = x >= bx && x < bx + block && y >= by && y < by + block;
            uint32_t value = in_block ? 235 : 16 + (x * 200 / std::max<uint32_t>(width, 1) + n) % 200;
            if (noisy && !in_block) {
                uint32_t h = (x + n * 13) * 0x9E3779B1u ^ (y * 0x85EBCA77u);
                h ^= h >> 15;
                value = std::clamp<uint32_t>(value + (h & 31), 16, 235);
            }
            out[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(value);
        }
    }
    uint8_t* cb = out.data() + luma;
    uint8_t* cr = cb + static_cast<size_t>(cw) * ch;
    for (uint32_t y = 0; y < ch; ++y) {
        for (uint32_t x = 0; x < cw; ++x) {
            const uint32_t bar = x * 4 / std::max<uint32_t>(cw, 1);
            cb[static_cast<size_t>(y) * cw + x] = static_cast<uint8_t>(64 + 40 * bar);
            cr[static_cast<size_t>(y) * cw + x] = static_cast<uint8_t>(200 - 40 * bar);
        }
    }
    return out;
}

Result<std::vector<EncodedAccessUnit>> encode_test_stream(const TestStreamShape& shape) {
    const bool hevc = shape.codec == VideoCodec::Hevc;
    const AVCodec* codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
    if (codec == nullptr) return fail(hevc ? "no libx265 encoder" : "no libx264 encoder");
    ffmpeg::ContextPtr context(avcodec_alloc_context3(codec));
    context->width = static_cast<int>(shape.width);
    context->height = static_cast<int>(shape.height);
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->time_base = {1, 60};
    context->framerate = {60, 1};
    context->bit_rate = static_cast<int64_t>(shape.kbps) * 1000;
    context->max_b_frames = 0;
    context->gop_size = shape.keyframe_interval == 0 ? 100'000 : static_cast<int>(shape.keyframe_interval);
    context->color_range = AVCOL_RANGE_MPEG;
    context->colorspace = AVCOL_SPC_BT709;
    context->thread_count = 4;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", hevc ? "ultrafast" : "superfast", 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    av_dict_set(&options, "forced-idr", "1", 0);
    if (hevc) {
        av_dict_set(&options, "x265-params", "repeat-headers=1:scenecut=0:open-gop=0:info=0:log-level=none", 0);
    } else {
        av_dict_set(&options, "sc_threshold", "0", 0);
    }
    int rc = avcodec_open2(context.get(), codec, &options);
    av_dict_free(&options);
    if (rc < 0) return fail(ffmpeg::av_error(rc).context("avcodec_open2"));

    ffmpeg::FramePtr frame(av_frame_alloc());
    ffmpeg::PacketPtr packet(av_packet_alloc());
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = context->width;
    frame->height = context->height;
    if ((rc = av_frame_get_buffer(frame.get(), 0)) < 0)
        return fail(ffmpeg::av_error(rc).context("av_frame_get_buffer"));

    std::vector<EncodedAccessUnit> units;
    auto take_packets = [&]() -> Status {
        for (;;) {
            rc = avcodec_receive_packet(context.get(), packet.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
            if (rc < 0) return fail(ffmpeg::av_error(rc).context("avcodec_receive_packet"));
            units.push_back({std::vector<uint8_t>(packet->data, packet->data + packet->size),
                             (packet->flags & AV_PKT_FLAG_KEY) != 0});
            av_packet_unref(packet.get());
        }
    };
    const uint32_t cw = shape.width / 2;
    const uint32_t ch = shape.height / 2;
    for (uint32_t i = 0; i < shape.frames; ++i) {
        if ((rc = av_frame_make_writable(frame.get())) < 0)
            return fail(ffmpeg::av_error(rc).context("av_frame_make_writable"));
        const std::vector<uint8_t> picture =
            make_test_picture(shape.width, shape.height, shape.first_picture + i, shape.noisy);
        const uint8_t* src = picture.data();
        for (uint32_t y = 0; y < shape.height; ++y) {
            std::copy_n(src + static_cast<size_t>(y) * shape.width, shape.width,
                        frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0]);
        }
        src += static_cast<size_t>(shape.width) * shape.height;
        for (int plane = 1; plane <= 2; ++plane) {
            for (uint32_t y = 0; y < ch; ++y) {
                std::copy_n(src + static_cast<size_t>(y) * cw, cw,
                            frame->data[plane] + static_cast<ptrdiff_t>(y) * frame->linesize[plane]);
            }
            src += static_cast<size_t>(cw) * ch;
        }
        frame->pts = i;
        const bool key = shape.keyframe_interval != 0 && i % shape.keyframe_interval == 0;
        frame->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        if ((rc = avcodec_send_frame(context.get(), frame.get())) < 0)
            return fail(ffmpeg::av_error(rc).context("avcodec_send_frame"));
        if (auto taken = take_packets(); !taken) return fail(std::move(taken.error()));
    }
    avcodec_send_frame(context.get(), nullptr);
    if (auto taken = take_packets(); !taken) return fail(std::move(taken.error()));
    if (units.size() != shape.frames) {
        return fail(fmt::format("encoder gave {} access units for {} frames", units.size(), shape.frames));
    }
    return units;
}

void flip_bits(std::vector<EncodedAccessUnit>& units, uint32_t seed, uint32_t one_in) {
    constexpr size_t kKept = 4;
    std::mt19937 random(seed);
    for (EncodedAccessUnit& unit : units) {
        if (unit.data.size() <= kKept) continue;
        const uint64_t bits = static_cast<uint64_t>(unit.data.size() - kKept) * 8;
        std::uniform_int_distribution<uint64_t> position(0, bits - 1);
        for (uint64_t n = bits / std::max<uint32_t>(one_in, 1); n > 0; --n) {
            const uint64_t bit = position(random);
            unit.data[kKept + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        }
    }
}

}  // namespace vesko::testing
