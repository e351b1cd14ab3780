#include "platform/shm_presenter.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <fmt/format.h>

#include "platform/bt709_kernels.h"
#include "platform/capture_backend.h"
#include "platform/linux/ffmpeg_handles.h"
#include "platform/linux/xcb_handle.h"
#include "platform/presenter_rules.h"

namespace vesko {

namespace {

// swscale keeps sizes in int.
constexpr uint32_t kMaxSide = 16384;
// Half the machine's threads, at most 8: enough to convert 4K inside a frame interval
// while the decoder's slice threads keep theirs.
constexpr unsigned kMaxThreads = 8;

// What the converter was built for: a change of any of it builds a new one.
struct ProcessorKey {
    uint32_t plane_width = 0;
    uint32_t plane_height = 0;
    PictureLayout layout = PictureLayout::Nv12;
    PictureRect source;
    PictureRect dest;
    bool operator==(const ProcessorKey&) const = default;
};

// The converter and the image of the window's size, with its bars already black.
struct Processor {
    ProcessorKey key;
    ffmpeg::SwsPtr scaler;
    // An NV12 picture shown at its own size goes through our BT.709 kernel: 0.8 ms at
    // 1080p on one thread against swscale's 3-4 ms (bench/convert_bench).
    bool unscaled = false;
    std::unique_ptr<CaptureImage> image;
    xcb_shm_seg_t segment = 0;  // 0: the image goes through PutImage
};

// Nothing needs to be made per decoder surface here: the planes are read where the
// picture says they are at every present (a decoder's buffer pools pair luma and chroma
// buffers anew for each picture, so no plane address may be kept). The cache is kept for
// its bookkeeping only.
struct NoView {};

class ShmPresenter final : public Presenter {
public:
    ShmPresenter(x11::Display display, uint32_t window, uint8_t depth, bool use_shm, BufferSize size)
        : display_(std::move(display)), window_(window), depth_(depth), use_shm_(use_shm), size_(size) {
        c_ = display_.conn.get();
        gc_ = xcb_generate_id(c_);
        xcb_create_gc(c_, gc_, window_, 0, nullptr);
    }
    ~ShmPresenter() override {
        drop_processor();
        xcb_free_gc(c_, gc_);
        xcb_flush(c_);
    }

    Status blit_and_present(const DecodedPicture& picture, uint32_t stream_width, uint32_t stream_height) override {
        const BufferSize buffer{std::max<uint32_t>(size_.width, 1), std::max<uint32_t>(size_.height, 1)};
        const ProcessorKey key{picture.width, picture.height, picture.layout,
                               source_rect(picture.width, picture.height, stream_width, stream_height),
                               dest_rect(size_, stream_width, stream_height)};
        if (!processor_ || processor_->key != key) {
            drop_processor();
            auto made = make_processor(key, buffer);
            if (!made) return fail(std::move(made.error()));
            processor_ = std::move(*made);
        }
        views_.find_or_add({picture.surface, picture.subresource}, [] { return NoView{}; });
        if (auto converted = convert(picture); !converted) return converted;
        return put_image();
    }

    BufferSize back_buffer_size() const override { return size_; }
    Status resize_buffers(uint32_t width, uint32_t height) override {
        drop_processor();
        size_ = {width, height};
        return {};
    }
    bool has_processor() const override { return processor_.has_value(); }
    void release_input_views() override { views_.clear(); }
    void set_vsync(bool) override {}
    bool tearing() const override { return false; }
    std::string_view name() const override { return "shm"; }

private:
    void drop_processor() {
        views_.clear();
        if (processor_ && processor_->segment != 0) xcb_shm_detach(c_, processor_->segment);
        processor_.reset();
    }

    Result<Processor> make_processor(const ProcessorKey& key, BufferSize buffer) {
        if (buffer.width > kMaxSide || buffer.height > kMaxSide || key.source.width() == 0 ||
            key.source.height() == 0 || key.source.width() > kMaxSide || key.source.height() > kMaxSide) {
            return fail(fmt::format("sws_init_context: unsupported size {}x{} -> {}x{}", key.source.width(),
                                    key.source.height(), key.dest.width(), key.dest.height()));
        }
        Processor p;
        p.key = key;
        auto image = CaptureImage::create(buffer.width, buffer.height);
        if (!image) return fail(std::move(image.error()));
        p.image = std::move(*image);
        std::memset(p.image->pixels(), 0, p.image->size_bytes());
        p.unscaled = key.layout == PictureLayout::Nv12 && key.dest.width() == key.source.width() &&
                     key.dest.height() == key.source.height() && key.dest.width() > 0 && key.dest.height() > 0;
        if (key.dest.width() > 0 && key.dest.height() > 0 && !p.unscaled) {
            auto scaler = make_scaler(key);
            if (!scaler) return fail(std::move(scaler.error()));
            p.scaler = std::move(*scaler);
        }
        if (use_shm_) {
            // xcb closes a descriptor it sends, so it gets its own.
            const int fd = ::dup(p.image->fd());
            if (fd < 0) return fail_os("dup");
            const xcb_shm_seg_t segment = xcb_generate_id(c_);
            if (auto ok = x11::check_request(c_, xcb_shm_attach_fd_checked(c_, segment, fd, 1), "ShmAttachFd"); ok) {
                p.segment = segment;
            } else if (xcb_connection_has_error(c_) != 0) {
                return fail(std::move(ok.error()));
            } else {
                use_shm_ = false;  // a server that cannot map the memory still takes PutImage
            }
        }
        return p;
    }

    static Result<ffmpeg::SwsPtr> make_scaler(const ProcessorKey& key) {
        ffmpeg::SwsPtr scaler(sws_alloc_context());
        if (!scaler) return fail("sws_alloc_context");
        SwsContext* c = scaler.get();
        const unsigned threads = std::clamp(std::thread::hardware_concurrency() / 2, 1u, kMaxThreads);
        const AVPixelFormat source = key.layout == PictureLayout::Nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
        if (av_opt_set_int(c, "srcw", key.source.width(), 0) < 0 ||
            av_opt_set_int(c, "srch", key.source.height(), 0) < 0 || av_opt_set_int(c, "src_format", source, 0) < 0 ||
            av_opt_set_int(c, "dstw", key.dest.width(), 0) < 0 || av_opt_set_int(c, "dsth", key.dest.height(), 0) < 0 ||
            av_opt_set_int(c, "dst_format", AV_PIX_FMT_BGR0, 0) < 0 ||
            av_opt_set_int(c, "sws_flags", SWS_BILINEAR, 0) < 0 || av_opt_set_int(c, "threads", threads, 0) < 0) {
            return fail("sws options");
        }
        if (const int code = sws_init_context(c, nullptr, nullptr); code < 0) {
            return fail(ffmpeg::av_error(code).context("sws_init_context"));
        }
        // BT.709 YCbCr in the 16-235 range in, full-range RGB out.
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        if (sws_setColorspaceDetails(c, bt709, 0, bt709, 1, 0, 1 << 16, 1 << 16) < 0) {
            return fail("sws_setColorspaceDetails");
        }
        return scaler;
    }

    Status convert(const DecodedPicture& picture) {
        Processor& p = *processor_;
        if (p.unscaled) {
            const size_t stride = p.image->stride();
            const auto left = static_cast<size_t>(p.key.source.left);
            const auto top = static_cast<size_t>(p.key.source.top);
            const ConstNv12View planes{picture.planes[0] + top * picture.strides[0] + left, picture.strides[0],
                                       picture.planes[1] + top / 2 * picture.strides[1] + left / 2 * 2,
                                       picture.strides[1]};
            nv12_to_bgra_bt709(planes, p.key.source.width(), p.key.source.height(),
                               p.image->pixels() + p.key.dest.top * stride + static_cast<size_t>(p.key.dest.left) * 4,
                               stride, 0, p.key.source.height());
            return {};
        }
        if (!p.scaler) return {};
        ffmpeg::FramePtr source(av_frame_alloc());
        ffmpeg::FramePtr target(av_frame_alloc());
        if (!source || !target) return fail("av_frame_alloc");
        const int planes = picture.layout == PictureLayout::Nv12 ? 2 : 3;
        source->format = picture.layout == PictureLayout::Nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
        source->width = static_cast<int>(p.key.source.width());
        source->height = static_cast<int>(p.key.source.height());
        for (int i = 0; i < planes; ++i) {
            const auto index = static_cast<size_t>(i);
            // swscale only reads the source; AVFrame has no const planes.
            source->data[i] = const_cast<uint8_t*>(picture.planes[index]);
            source->linesize[i] = static_cast<int>(picture.strides[index]);
            // A frame without buffers would be copied whole before scaling.
            source->buf[i] = av_buffer_create(source->data[i], 1, ffmpeg::borrowed, nullptr, AV_BUFFER_FLAG_READONLY);
            if (!source->buf[i]) return fail("av_buffer_create");
        }
        const size_t stride = p.image->stride();
        target->format = AV_PIX_FMT_BGR0;
        target->width = static_cast<int>(p.key.dest.width());
        target->height = static_cast<int>(p.key.dest.height());
        target->data[0] = p.image->pixels() + p.key.dest.top * stride + static_cast<size_t>(p.key.dest.left) * 4;
        target->linesize[0] = static_cast<int>(stride);
        target->buf[0] = av_buffer_create(target->data[0], 1, ffmpeg::borrowed, nullptr, 0);
        if (!target->buf[0]) return fail("av_buffer_create");
        if (const int code = sws_scale_frame(p.scaler.get(), target.get(), source.get()); code < 0) {
            return fail(ffmpeg::av_error(code).context("sws_scale_frame"));
        }
        return {};
    }

    Status put_image() {
        Processor& p = *processor_;
        const auto width = static_cast<uint16_t>(p.image->width());
        const auto height = static_cast<uint16_t>(p.image->height());
        if (p.segment != 0) {
            xcb_shm_put_image(c_, window_, gc_, width, height, 0, 0, width, height, 0, 0, depth_,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, 0, p.segment, 0);
        } else {
            // Bands that fit the server's request size.
            const size_t stride = p.image->stride();
            const uint32_t max_bytes = xcb_get_maximum_request_length(c_) * 4 - 64;
            const uint32_t rows = std::max<uint32_t>(1, static_cast<uint32_t>(max_bytes / stride));
            for (uint32_t y = 0; y < height; y += rows) {
                const auto band = static_cast<uint16_t>(std::min<uint32_t>(rows, height - y));
                xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, width, band, 0, static_cast<int16_t>(y), 0,
                              depth_, static_cast<uint32_t>(band * stride), p.image->pixels() + y * stride);
            }
        }
        // The server reads the image after the request arrives: one round trip keeps the
        // next conversion from writing into a picture still being copied.
        xcb_generic_error_t* error = nullptr;
        auto sync = x11::take_reply(c_, xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), &error), error,
                                    p.segment != 0 ? "ShmPutImage" : "PutImage");
        if (!sync) return fail(std::move(sync.error()));
        return {};
    }

    x11::Display display_;
    xcb_connection_t* c_ = nullptr;
    uint32_t window_;
    uint8_t depth_;
    bool use_shm_;
    BufferSize size_;
    xcb_gcontext_t gc_ = 0;
    std::optional<Processor> processor_;
    InputViewCache<NoView> views_;
};

}  // namespace

Result<std::unique_ptr<Presenter>> make_shm_presenter(const std::string& x_display, uint32_t window, BufferSize size) {
    auto display = x11::connect(x_display);
    if (!display) return fail(std::move(display.error()));
    xcb_connection_t* c = display->conn.get();
    xcb_generic_error_t* error = nullptr;
    auto geometry =
        x11::take_reply(c, xcb_get_geometry_reply(c, xcb_get_geometry(c, window), &error), error, "GetGeometry");
    if (!geometry) return fail(std::move(geometry.error()));
    const uint8_t depth = (*geometry)->depth;
    if (depth != 24 && depth != 32) return fail(fmt::format("video window of depth {}", depth));
    bool use_shm = false;
    const auto* shm = xcb_get_extension_data(c, &xcb_shm_id);
    if (shm != nullptr && shm->present) {
        auto version = x11::take_reply(c, xcb_shm_query_version_reply(c, xcb_shm_query_version(c), &error), error,
                                       "ShmQueryVersion");
        use_shm = version && ((*version)->major_version > 1 || (*version)->minor_version >= 2);
    }
    return std::unique_ptr<Presenter>(
        std::make_unique<ShmPresenter>(std::move(*display), window, depth, use_shm, size));
}

}  // namespace vesko
