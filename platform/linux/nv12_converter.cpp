// Desktop images into NV12: our BT.709 kernel at the desktop's own size and, after a
// libyuv box scale, at a whole fraction of it (4K to 1080p); libswscale for other scales.
//
// Measured side by side at 1080p on this machine (bench/convert_bench): swscale's
// BGR0 -> NV12 took 5 ms and half a core at 60 fps; the kernel takes 0.8 ms on one thread
// (less in bands, below).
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
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/bt709_kernels.h"
#include "platform/linux/ffmpeg_handles.h"
#include "platform/nv12_scaler.h"

namespace vesko {

namespace {

// libyuv and swscale keep sizes and strides in int.
constexpr uint32_t kMaxSide = 16384;

// A scaled desktop is split into this many bands of rows, each scaled and converted on
// its own thread: at 4K to 1080p one thread took 4.5-6 ms, more than a third of the frame
// interval.
constexpr unsigned kScaledBands = 4;
// At the desktop's own size too: with the machine loaded (load average 6-10) the host's
// 1080p conversion took 1.4 ms on one thread, 0.9 ms in two bands and 0.65 ms in four,
// and capture to a complete frame at the viewer went from 7.1 ms to 6.5 and 6.0 ms, for
// no more host CPU than the noise between runs.
constexpr unsigned kUnscaledBands = 4;

// Runs one job over bands, band 0 on the calling thread and the others on threads kept
// for the scaler's life.
class Bands {
public:
    explicit Bands(unsigned count) : count_(count) {
        for (unsigned band = 1; band < count; ++band) workers_.emplace_back([this, band] { work(band); });
    }
    Bands(const Bands&) = delete;
    Bands& operator=(const Bands&) = delete;
    ~Bands() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        start_.notify_all();
        for (auto& worker : workers_) worker.join();
    }

    unsigned count() const { return count_; }

    // Calls job(band) for every band and returns once all have returned.
    void run(const std::function<void(unsigned)>& job) {
        {
            std::lock_guard lock(mutex_);
            job_ = &job;
            ++generation_;
            pending_ = count_ - 1;
        }
        start_.notify_all();
        job(0);
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return pending_ == 0; });
        job_ = nullptr;
    }

private:
    void work(unsigned band) {
        uint64_t seen = 0;
        for (;;) {
            const std::function<void(unsigned)>* job = nullptr;
            {
                std::unique_lock lock(mutex_);
                start_.wait(lock, [&] { return stop_ || generation_ != seen; });
                if (stop_) return;
                seen = generation_;
                job = job_;
            }
            (*job)(band);
            {
                std::lock_guard lock(mutex_);
                --pending_;
            }
            done_.notify_one();
        }
    }

    const unsigned count_;
    std::vector<std::thread> workers_;
    // Guards the job, its generation, the count of bands still running and stop_.
    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable done_;
    const std::function<void(unsigned)>* job_ = nullptr;
    uint64_t generation_ = 0;
    unsigned pending_ = 0;
    bool stop_ = false;
};

class Bt709Nv12Scaler final : public Nv12Scaler {
public:
    Bt709Nv12Scaler(uint32_t iw, uint32_t ih, uint32_t ow, uint32_t oh, std::unique_ptr<CaptureImage> scaled,
                    unsigned bands)
        : input_width_(iw),
          input_height_(ih),
          output_width_(ow),
          output_height_(oh),
          scaled_(std::move(scaled)),
          bands_(bands) {}

    Status convert(const CaptureImage& input, Nv12Image& output) override {
        if (input.width() != input_width_ || input.height() != input_height_ || output.width() != output_width_ ||
            output.height() != output_height_) {
            return fail(fmt::format("NV12 conversion: built for {}x{} -> {}x{}, given {}x{} -> {}x{}", input_width_,
                                    input_height_, output_width_, output_height_, input.width(), input.height(),
                                    output.width(), output.height()));
        }
        const Nv12View target{output.y(), output.y_stride(), output.uv(), output.uv_stride()};
        if (!scaled_) {
            // Each band starts on an even row, so it writes whole chroma rows of its own.
            bands_.run([&](unsigned band) {
                const auto [first, end] = rows_of(band);
                if (end <= first) return;
                bgra_to_nv12_bt709(BgraView{input.pixels(), input.stride(), input.width(), input.height()}, target,
                                   first, end);
            });
            return {};
        }
        // Whole fractions only, so each band of output rows comes from its own input rows
        // exactly as the whole picture would.
        const uint32_t ratio = input_height_ / output_height_;
        bool scaled_ok = true;
        std::mutex failed_mutex;
        bands_.run([&](unsigned band) {
            const auto [first, end] = rows_of(band);
            if (end <= first) return;
            // A box filter: every desktop pixel counts, so thin lines and text survive a 2:1 scale.
            const int rc =
                libyuv::ARGBScale(input.pixels() + input.stride() * first * ratio, static_cast<int>(input.stride()),
                                  static_cast<int>(input_width_), static_cast<int>((end - first) * ratio),
                                  scaled_->pixels() + scaled_->stride() * first, static_cast<int>(scaled_->stride()),
                                  static_cast<int>(output_width_), static_cast<int>(end - first), libyuv::kFilterBox);
            if (rc != 0) {
                std::lock_guard lock(failed_mutex);
                scaled_ok = false;
                return;
            }
            bgra_to_nv12_bt709(BgraView{scaled_->pixels(), scaled_->stride(), output_width_, output_height_}, target,
                               first, end);
        });
        if (!scaled_ok) return fail("ARGBScale failed");
        return {};
    }

private:
    // Output rows [first, end) of a band; every band but the last ends on an even row.
    std::pair<uint32_t, uint32_t> rows_of(unsigned band) const {
        const uint32_t first = output_height_ * band / bands_.count() & ~1u;
        const uint32_t end =
            band + 1 == bands_.count() ? output_height_ : output_height_ * (band + 1) / bands_.count() & ~1u;
        return {first, end};
    }

    uint32_t input_width_, input_height_, output_width_, output_height_;
    std::unique_ptr<CaptureImage> scaled_;  // the stream-sized image between scale and conversion
    Bands bands_;
};

// A 4K conversion takes about 40 ms on one core; swscale's own slice threads bring it
// under a 60 Hz frame interval while leaving cores to the encoder.
constexpr unsigned kMaxThreads = 8;

class SwscaleNv12Scaler final : public Nv12Scaler {
public:
    SwscaleNv12Scaler(ffmpeg::SwsPtr context, uint32_t iw, uint32_t ih, uint32_t ow, uint32_t oh)
        : context_(std::move(context)), input_width_(iw), input_height_(ih), output_width_(ow), output_height_(oh) {}

    Status convert(const CaptureImage& input, Nv12Image& output) override {
        if (input.width() != input_width_ || input.height() != input_height_ || output.width() != output_width_ ||
            output.height() != output_height_) {
            return fail(fmt::format("sws_scale_frame: built for {}x{} -> {}x{}, given {}x{} -> {}x{}", input_width_,
                                    input_height_, output_width_, output_height_, input.width(), input.height(),
                                    output.width(), output.height()));
        }
        ffmpeg::FramePtr source(av_frame_alloc());
        ffmpeg::FramePtr target(av_frame_alloc());
        if (!source || !target) return fail("av_frame_alloc");
        source->format = AV_PIX_FMT_BGR0;
        source->width = static_cast<int>(input_width_);
        source->height = static_cast<int>(input_height_);
        source->data[0] = const_cast<uint8_t*>(input.pixels());
        source->linesize[0] = static_cast<int>(input.stride());
        // A frame without a buffer would be copied whole before scaling. The planes stay
        // owned by the capture image and the ring; the frames only borrow them.
        source->buf[0] =
            av_buffer_create(source->data[0], input.size_bytes(), ffmpeg::borrowed, nullptr, AV_BUFFER_FLAG_READONLY);
        target->format = AV_PIX_FMT_NV12;
        target->width = static_cast<int>(output_width_);
        target->height = static_cast<int>(output_height_);
        target->data[0] = output.y();
        target->data[1] = output.uv();
        target->linesize[0] = static_cast<int>(output.y_stride());
        target->linesize[1] = static_cast<int>(output.uv_stride());
        target->buf[0] = av_buffer_create(
            output.y(), output.y_stride() * output.height() + output.uv_stride() * output.chroma_height(),
            ffmpeg::borrowed, nullptr, 0);
        if (!source->buf[0] || !target->buf[0]) return fail("av_buffer_create");
        if (const int code = sws_scale_frame(context_.get(), target.get(), source.get()); code < 0) {
            return fail(ffmpeg::av_error(code).context("sws_scale_frame"));
        }
        return {};
    }

private:
    ffmpeg::SwsPtr context_;
    uint32_t input_width_, input_height_, output_width_, output_height_;
};

// Whether output is input divided by one whole number in both sides.
bool whole_fraction(uint32_t input_width, uint32_t input_height, uint32_t output_width, uint32_t output_height) {
    if (input_width % output_width != 0 || input_height % output_height != 0) return false;
    return input_width / output_width == input_height / output_height;
}

}  // namespace

Result<std::unique_ptr<Nv12Scaler>> make_nv12_scaler(uint32_t input_width, uint32_t input_height, uint32_t output_width,
                                                     uint32_t output_height, unsigned bands) {
    if (input_width == 0 || input_height == 0 || output_width == 0 || output_height == 0 || input_width > kMaxSide ||
        input_height > kMaxSide || output_width > kMaxSide || output_height > kMaxSide) {
        return fail(fmt::format("NV12 conversion: unsupported size {}x{} -> {}x{}", input_width, input_height,
                                output_width, output_height));
    }
    if (!whole_fraction(input_width, input_height, output_width, output_height)) {
        ffmpeg::SwsPtr context(sws_alloc_context());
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
            return fail(ffmpeg::av_error(code).context("sws_init_context"));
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
    if (bands == 0) bands = scaled ? kScaledBands : kUnscaledBands;
    // A band holds at least one chroma row.
    bands = std::clamp(bands, 1u, std::max(1u, output_height / 2));
    return std::make_unique<Bt709Nv12Scaler>(input_width, input_height, output_width, output_height, std::move(scaled),
                                             bands);
}

}  // namespace vesko
