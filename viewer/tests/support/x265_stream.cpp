#include "viewer/tests/support/x265_stream.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#if defined(__SANITIZE_ADDRESS__)
// libx265 3.5 never frees its copy of the parameters. Weak, because the encoder backend's
// object carries the same suppression when a test links it in too.
extern "C" const char* __lsan_default_suppressions();
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
#endif

namespace vesko::testing {

std::vector<Bytes> encode(const StreamSpec& shape) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
    if (!codec) return {};
    AVCodecContext* enc = avcodec_alloc_context3(codec);
    enc->width = shape.width;
    enc->height = shape.height;
    enc->pix_fmt = shape.format;
    enc->time_base = {1, 30};
    enc->framerate = {30, 1};
    av_opt_set(enc->priv_data, "preset", "ultrafast", 0);
    const std::string params =
        "log-level=none:info=0:pools=2:frame-threads=1:repeat-headers=1:bframes=0:" + shape.params;
    av_opt_set(enc->priv_data, "x265-params", params.c_str(), 0);
    std::vector<Bytes> packets;
    if (avcodec_open2(enc, codec, nullptr) < 0) {
        avcodec_free_context(&enc);
        return packets;
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    frame->format = shape.format;
    frame->width = shape.width;
    frame->height = shape.height;
    av_frame_get_buffer(frame, 0);
    auto drain = [&] {
        while (avcodec_receive_packet(enc, pkt) == 0) {
            packets.emplace_back(pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
        }
    };
    const bool wide = shape.format != AV_PIX_FMT_YUV420P && shape.format != AV_PIX_FMT_YUV444P;
    const bool full_chroma = shape.format == AV_PIX_FMT_YUV444P;
    for (int n = 0; n < shape.frames; ++n) {
        av_frame_make_writable(frame);
        for (int plane = 0; plane < 3; ++plane) {
            const int w = plane && !full_chroma ? shape.width / 2 : shape.width;
            const int h = plane && !full_chroma ? shape.height / 2 : shape.height;
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    const int v = plane ? 128 + (x ^ y) % 32 : (x + 3 * y + 8 * n) & 0xFF;
                    if (wide) {
                        reinterpret_cast<uint16_t*>(frame->data[plane] + y * frame->linesize[plane])[x] =
                            static_cast<uint16_t>(v << 2);
                    } else {
                        frame->data[plane][y * frame->linesize[plane] + x] = static_cast<uint8_t>(v);
                    }
                }
            }
        }
        frame->pts = n;
        avcodec_send_frame(enc, frame);
        drain();
    }
    avcodec_send_frame(enc, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&enc);
    return packets;
}

void decode_with_libavcodec(const std::vector<Bytes>& packets, const std::function<void(const AVFrame&)>& picture,
                            bool low_delay) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    AVCodecContext* dec = avcodec_alloc_context3(codec);
    dec->thread_count = 1;
    if (low_delay) dec->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(dec, codec, nullptr) < 0) {
        avcodec_free_context(&dec);
        return;
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    auto drain = [&] {
        while (avcodec_receive_frame(dec, f) == 0) {
            picture(*f);
            av_frame_unref(f);
        }
    };
    for (const Bytes& packet : packets) {
        av_new_packet(pkt, static_cast<int>(packet.size()));
        std::memcpy(pkt->data, packet.data(), packet.size());
        avcodec_send_packet(dec, pkt);
        av_packet_unref(pkt);
        drain();
    }
    avcodec_send_packet(dec, nullptr);
    drain();
    av_frame_free(&f);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
}

}  // namespace vesko::testing
