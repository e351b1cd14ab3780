// Desktop images into NV12: our BT.709 kernel at the desktop's own size and, after a
// libyuv box scale, at a whole fraction of it (4K to 1080p); libswscale for other scales.
//
// Measured side by side at 1080p on this machine (bench/convert_bench): swscale's
// BGR0 -> NV12 took 5 ms and half a core at 60 fps; the kernel takes 0.8 ms on one thread.
// At 4K scaled to 1080p swscale took 1.4 cores, a libyuv box scale and the kernel 0.45.
// libyuv's box and bilinear scales at other ratios turn white (255) into 253, so those
// stay with swscale.
extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "platform/bt709_kernels.h"
#include "platform/nv12_scaler.h"

namespace vesko {

namespace {

// libyuv and swscale keep sizes and strides in int.
constexpr uint32_t kMaxSide = 16384;

class Bt709Nv12Scaler final : public Nv12Scaler {
public:
    Bt709Nv12Scaler(uint32_t iw, uint32_t ih, uint32_t ow, uint32_t oh, std::unique_ptr<CaptureImage> scaled)
        : input_width_(iw), input_height_(ih), output_width_(ow), output_height_(oh), scaled_(std::move(scaled)) {}

    Status convert(const CaptureImage& input, Nv12Image& output) override {
        if (input.width() != input_width_ || input.height() != input_height_ || output.width() != output_width_ ||
            output.height() != output_height_) {
            return fail(fmt::format("NV12 conversion: built for {}x{} -> {}x{}, given {}x{} -> {}x{}", input_width_,
                                    input_height_, output_width_, output_height_, input.width(), input.height(),
                                    output.width(), output.height()));
        }
        const CaptureImage* source = &input;
        if (scaled_) {
            // A box filter: every desktop pixel counts, so thin lines and text survive a 2:1 scale.
            if (libyuv::ARGBScale(input.pixels(), static_cast<int>(input.stride()), static_cast<int>(input_width_),
                                  static_cast<int>(input_height_), scaled_->pixels(),
                                  static_cast<int>(scaled_->stride()), static_cast<int>(output_width_),
                                  static_cast<int>(output_height_), libyuv::kFilterBox) != 0) {
                return fail("ARGBScale failed");
            }
            source = scaled_.get();
        }
        bgra_to_nv12_bt709(BgraView{source->pixels(), source->stride(), source->width(), source->height()},
                           Nv12View{output.y(), output.y_stride(), output.uv(), output.uv_stride()}, 0,
                           source->height());
        return {};
    }

private:
    uint32_t input_width_, input_height_, output_width_, output_height_;
    std::unique_ptr<CaptureImage> scaled_;  // the stream-sized image between scale and conversion
};

struct FreeSws {
    void operator()(SwsContext* c) const { sws_freeContext(c); }
};
struct FreeFrame {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FreeFrame>;

// A 4K conversion takes about 40 ms on one core; swscale's own slice threads bring it
// under a 60 Hz frame interval while leaving cores to the encoder.
constexpr unsigned kMaxThreads = 8;

Error av_error(const char* call, int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return Error(fmt::format("{}: {}", call, text));
}

// The planes stay owned by the capture image and the ring; the frames only borrow them.
void borrowed(void*, uint8_t*) {}

class SwscaleNv12Scaler final : public Nv12Scaler {
public:
    SwscaleNv12Scaler(std::unique_ptr<SwsContext, FreeSws> context, uint32_t iw, uint32_t ih, uint32_t ow, uint32_t oh)
        : context_(std::move(context)), input_width_(iw), input_height_(ih), output_width_(ow), output_height_(oh) {}

    Status convert(const CaptureImage& input, Nv12Image& output) override {
        if (input.width() != input_width_ || input.height() != input_height_ || output.width() != output_width_ ||
            output.height() != output_height_) {
            return fail(fmt::format("sws_scale_frame: built for {}x{} -> {}x{}, given {}x{} -> {}x{}", input_width_,
                                    input_height_, output_width_, output_height_, input.width(), input.height(),
                                    output.width(), output.height()));
        }
        FramePtr source(av_frame_alloc());
        FramePtr target(av_frame_alloc());
        if (!source || !target) return fail("av_frame_alloc");
        source->format = AV_PIX_FMT_BGR0;
        source->width = static_cast<int>(input_width_);
        source->height = static_cast<int>(input_height_);
        source->data[0] = const_cast<uint8_t*>(input.pixels());
        source->linesize[0] = static_cast<int>(input.stride());
        // A frame without a buffer would be copied whole before scaling.
        source->buf[0] =
            av_buffer_create(source->data[0], input.size_bytes(), borrowed, nullptr, AV_BUFFER_FLAG_READONLY);
        target->format = AV_PIX_FMT_NV12;
        target->width = static_cast<int>(output_width_);
        target->height = static_cast<int>(output_height_);
        target->data[0] = output.y();
        target->data[1] = output.uv();
        target->linesize[0] = static_cast<int>(output.y_stride());
        target->linesize[1] = static_cast<int>(output.uv_stride());
        target->buf[0] = av_buffer_create(
            output.y(), output.y_stride() * output.height() + output.uv_stride() * output.chroma_height(), borrowed,
            nullptr, 0);
        if (!source->buf[0] || !target->buf[0]) return fail("av_buffer_create");
        if (const int code = sws_scale_frame(context_.get(), target.get(), source.get()); code < 0) {
            return fail(av_error("sws_scale_frame", code));
        }
        return {};
    }

private:
    std::unique_ptr<SwsContext, FreeSws> context_;
    uint32_t input_width_, input_height_, output_width_, output_height_;
};

// Whether output is input divided by one whole number in both sides.
bool whole_fraction(uint32_t input_width, uint32_t input_height, uint32_t output_width, uint32_t output_height) {
    if (input_width % output_width != 0 || input_height % output_height != 0) return false;
    return input_width / output_width == input_height / output_height;
}

}  // namespace

Result<std::unique_ptr<Nv12Scaler>> make_nv12_scaler(uint32_t input_width, uint32_t input_height, uint32_t output_width,
                                                     uint32_t output_height) {
    if (input_width == 0 || input_height == 0 || output_width == 0 || output_height == 0 || input_width > kMaxSide ||
        input_height > kMaxSide || output_width > kMaxSide || output_height > kMaxSide) {
        return fail(fmt::format("NV12 conversion: unsupported size {}x{} -> {}x{}", input_width, input_height,
                                output_width, output_height));
    }
    if (!whole_fraction(input_width, input_height, output_width, output_height)) {
        std::unique_ptr<SwsContext, FreeSws> context(sws_alloc_context());
        if (!context) return fail("sws_alloc_context");
        SwsContext* c = context.get();
        const unsigned threads = std::clamp(std::thread::hardware_concurrency() / 2, 1u, kMaxThreads);
        // The fourth byte of an X image is padding, hence BGR0 rather than BGRA.
        if (av_opt_set_int(c, "srcw", input_width, 0) < 0 || av_opt_set_int(c, "srch", input_height, 0) < 0 ||
            av_opt_set_int(c, "src_format", AV_PIX_FMT_BGR0, 0) < 0 || av_opt_set_int(c, "dstw", output_width, 0) < 0 ||
            av_opt_set_int(c, "dsth", output_height, 0) < 0 ||
            av_opt_set_int(c, "dst_format", AV_PIX_FMT_NV12, 0) < 0 ||
            av_opt_set_int(c, "sws_flags", SWS_BILINEAR, 0) < 0 || av_opt_set_int(c, "threads", threads, 0) < 0) {
            return fail("sws options");
        }
        if (const int code = sws_init_context(c, nullptr, nullptr); code < 0)
            return fail(av_error("sws_init_context", code));
        // For RGB input only the target matrix and ranges matter: full-range RGB in,
        // BT.709 YCbCr with nominal (limited) range out.
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        if (sws_setColorspaceDetails(c, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16) < 0) {
            return fail("sws_setColorspaceDetails");
        }
        return std::make_unique<SwscaleNv12Scaler>(std::move(context), input_width, input_height, output_width,
                                                   output_height);
    }
    std::unique_ptr<CaptureImage> scaled;
    if (input_width != output_width || input_height != output_height) {
        auto image = CaptureImage::create(output_width, output_height);
        if (!image) return fail(std::move(image.error()).context("scaled desktop image"));
        scaled = std::move(*image);
    }
    return std::make_unique<Bt709Nv12Scaler>(input_width, input_height, output_width, output_height, std::move(scaled));
}

}  // namespace vesko
