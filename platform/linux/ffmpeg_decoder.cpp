// libavcodec as the viewer's decoder. Low delay matters more than throughput here: the
// decoder runs with slice threads only, since frame threads hold back one picture per
// thread, and with AV_CODEC_FLAG_LOW_DELAY so a picture leaves as soon as it is decoded
// (which also turns frame threads off).
#include <algorithm>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

#include <fmt/format.h>

#include "platform/decoder_transform.h"
#include "platform/linux/ffmpeg_encoder.h"
#include "platform/linux/ffmpeg_handles.h"

namespace vesko {

namespace {

using namespace ffmpeg;

// The inputs' time base: sample times are in 100 ns units.
constexpr AVRational kSampleTimeBase{1, 10'000'000};
// More slice threads than this gained nothing on 4K streams of a few slices.
constexpr int kMaxSliceThreads = 8;
// libavcodec 5.1's HEVC decoder can deadlock its own slice-thread pool on a damaged
// stream (about one bit in 200 flipped). Measured with bench/hevc_threads_bench over 400
// damaged 1080p streams: 8 slice threads hung on 39, 4 on 5, 2 on none. Frame threads are
// no way out, as they hold back pictures. Two threads decode a clean 1080p frame in about
// 4.2 ms against 1.9 ms with 8.
constexpr int kHevcSliceThreads = 2;

// libavcodec asks this once per stream (and after a flush): take VAAPI surfaces when
// offered, otherwise the software format it prefers.
AVPixelFormat choose_format(AVCodecContext* context, const AVPixelFormat* formats) {
    const bool hardware = context->hw_device_ctx != nullptr;
    for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
        if (hardware && *f == AV_PIX_FMT_VAAPI) return *f;
    }
    for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(*f);
        if (desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) == 0) return *f;
    }
    return AV_PIX_FMT_NONE;
}

BufferPtr open_vaapi_device() {
    for (const RenderNode& node : scan_encoder_devices().render_nodes) {
        AVBufferRef* device = nullptr;
        if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, node.path.c_str(), nullptr, 0) >= 0) {
            return BufferPtr(device);
        }
    }
    return nullptr;
}

void set_threads(AVCodecContext& context, const DecoderSetup& setup) {
    const DecoderThreads& threads = setup.threads;
    if (threads.kind == DecoderThreads::Kind::Default) {
        const int limit = setup.codec == VideoCodec::Hevc ? kHevcSliceThreads : kMaxSliceThreads;
        context.thread_type = FF_THREAD_SLICE;
        context.thread_count = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, limit);
        return;
    }
    context.thread_type = threads.kind == DecoderThreads::Kind::Frame ? FF_THREAD_FRAME : FF_THREAD_SLICE;
    context.thread_count = std::max(threads.count, 1);
}

class FfmpegDecoder final : public DecoderTransform {
public:
    Status open(const DecoderSetup& setup) {
        const AVCodec* codec =
            avcodec_find_decoder(setup.codec == VideoCodec::Hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
        if (codec == nullptr) return fail("this libavcodec has no decoder for the codec", ErrorKind::NotFound);
        context_.reset(avcodec_alloc_context3(codec));
        if (!context_) return fail("avcodec_alloc_context3: out of memory");
        context_->width = static_cast<int>(std::min<uint32_t>(setup.width, 16384));
        context_->height = static_cast<int>(std::min<uint32_t>(setup.height, 16384));
        context_->pkt_timebase = kSampleTimeBase;
        context_->time_base = kSampleTimeBase;
        context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        set_threads(*context_, setup);
        context_->get_format = choose_format;
        if (setup.allow_hardware) {
            if (BufferPtr device = open_vaapi_device()) {
                context_->hw_device_ctx = device.release();
            }
        }
        int rc = avcodec_open2(context_.get(), codec, nullptr);
        if (rc < 0) return fail(av_error(rc).context("avcodec_open2"));
        packet_.reset(av_packet_alloc());
        if (!packet_) return fail("av_packet_alloc: out of memory");
        return {};
    }

    Result<DecoderInputStatus> process_input(std::span<const uint8_t> access_unit, int64_t sample_time) override {
        if (access_unit.size() > static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
            return fail("access unit too large");
        }
        av_packet_unref(packet_.get());
        int rc = av_new_packet(packet_.get(), static_cast<int>(access_unit.size()));
        if (rc < 0) return fail(av_error(rc).context("av_new_packet"));
        if (!access_unit.empty()) std::copy(access_unit.begin(), access_unit.end(), packet_->data);
        packet_->pts = sample_time;
        packet_->dts = AV_NOPTS_VALUE;
        rc = avcodec_send_packet(context_.get(), packet_.get());
        if (rc == AVERROR(EAGAIN)) return DecoderInputStatus::NotAccepting;
        av_packet_unref(packet_.get());
        if (rc < 0) return fail(av_error(rc).context("avcodec_send_packet"));
        return DecoderInputStatus::Accepted;
    }

    Result<DecoderOutputEvent> process_output() override {
        FramePtr frame = std::move(held_);
        if (!frame) {
            frame.reset(av_frame_alloc());
            if (!frame) return fail("av_frame_alloc: out of memory");
            int rc = avcodec_receive_frame(context_.get(), frame.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return DecoderNeedMoreInput{};
            if (rc < 0) return fail(av_error(rc).context("avcodec_receive_frame"));
            if (frame->format == AV_PIX_FMT_VAAPI) {
                auto copied = to_memory(*frame);
                if (!copied) return fail(std::move(copied.error()));
                frame = std::move(*copied);
            }
            if (format_changed(*frame)) {
                held_ = std::move(frame);
                return DecoderStreamChange{};
            }
        }
        return picture_of(std::move(frame));
    }

    void flush() override {
        held_.reset();
        avcodec_flush_buffers(context_.get());
    }

    bool hardware() const override { return context_->hw_device_ctx != nullptr; }

private:
    // VAAPI surfaces come back to memory as NV12; there is no GPU presenter to hand them to.
    static Result<FramePtr> to_memory(const AVFrame& surface) {
        FramePtr copy(av_frame_alloc());
        if (!copy) return fail("av_frame_alloc: out of memory");
        copy->format = AV_PIX_FMT_NV12;
        int rc = av_hwframe_transfer_data(copy.get(), &surface, 0);
        if (rc < 0) return fail(av_error(rc).context("av_hwframe_transfer_data"));
        rc = av_frame_copy_props(copy.get(), &surface);
        if (rc < 0) return fail(av_error(rc).context("av_frame_copy_props"));
        return copy;
    }

    // Whether the picture differs in size or format from the one before it.
    bool format_changed(const AVFrame& frame) {
        const bool changed =
            seen_ && (frame.width != last_width_ || frame.height != last_height_ || frame.format != last_format_);
        seen_ = true;
        last_width_ = frame.width;
        last_height_ = frame.height;
        last_format_ = frame.format;
        return changed;
    }

    static Result<DecoderOutputEvent> picture_of(FramePtr frame) {
        DecodedPicture picture;
        switch (frame->format) {
            case AV_PIX_FMT_NV12: picture.layout = PictureLayout::Nv12; break;
            case AV_PIX_FMT_YUV420P:
            case AV_PIX_FMT_YUVJ420P: picture.layout = PictureLayout::I420; break;
            default: {
                const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format));
                return fail(fmt::format("decoder output {} is not 8-bit 4:2:0", name != nullptr ? name : "unknown"));
            }
        }
        if (frame->width <= 0 || frame->height <= 0) return fail("decoder output without a size");
        const int planes = picture.layout == PictureLayout::Nv12 ? 2 : 3;
        for (int i = 0; i < planes; ++i) {
            if (frame->data[i] == nullptr || frame->linesize[i] <= 0)
                return fail("decoder output with a bottom-up plane");
            picture.planes[static_cast<size_t>(i)] = frame->data[i];
            picture.strides[static_cast<size_t>(i)] = static_cast<uint32_t>(frame->linesize[i]);
        }
        picture.width = static_cast<uint32_t>(frame->width);
        picture.height = static_cast<uint32_t>(frame->height);
        if (frame->pts != AV_NOPTS_VALUE) picture.sample_time = frame->pts;
        picture.surface = reinterpret_cast<uintptr_t>(frame->data[0]);
        picture.keep_alive = std::shared_ptr<AVFrame>(frame.release(), FrameFree{});
        return DecoderOutputEvent{std::move(picture)};
    }

    ContextPtr context_;
    PacketPtr packet_;
    FramePtr held_;  // the first picture after a stream change, returned by the next call
    bool seen_ = false;
    int last_width_ = 0;
    int last_height_ = 0;
    int last_format_ = AV_PIX_FMT_NONE;
};

}  // namespace

Result<std::unique_ptr<DecoderTransform>> open_ffmpeg_decoder(const DecoderSetup& setup) {
    auto decoder = std::make_unique<FfmpegDecoder>();
    if (auto opened = decoder->open(setup); !opened) return fail(std::move(opened.error()));
    return std::unique_ptr<DecoderTransform>(std::move(decoder));
}

bool ffmpeg_has_hevc_decoder() { return avcodec_find_decoder(AV_CODEC_ID_HEVC) != nullptr; }

}  // namespace vesko
