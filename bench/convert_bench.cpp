// Colour conversion on both ends, each candidate beside the others in one run, over a
// desktop-like picture: the host's BGRA -> NV12 (BT.709, limited range) at 1080p and
// 4K scaled to 1080p, and the viewer's NV12 -> BGRA at 1080p. Prints the median and
// p95 time per frame, the CPU time per frame (threads included) and, for the host's
// conversions, the largest difference from an exact floating-point BT.709 reference.
//
//   convert_bench [FRAMES]     (default 200; candidates take turns frame by frame)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <libyuv.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "platform/bt709_kernels.h"
#include "platform/capture_backend.h"
#include "platform/nv12_image.h"
#include "platform/nv12_scaler.h"

using namespace vesko;

namespace {

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double wall_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Gradients, text-like marks and a bright window: what a desktop looks like to a converter.
void paint(CaptureImage& image, uint32_t seed) {
    for (uint32_t row = 0; row < image.height(); ++row) {
        uint8_t* p = image.pixels() + image.stride() * row;
        for (uint32_t x = 0; x < image.width(); ++x) {
            const bool mark = (x / 3 + row / 5) % 4 == 0 && row % 20 < 10;
            const bool window = x > image.width() / 4 && x < image.width() / 2 && row > image.height() / 3;
            p[4 * x] = static_cast<uint8_t>(mark ? 240 : window ? 250 : (x * 255 / image.width()));
            p[4 * x + 1] = static_cast<uint8_t>(mark ? 240 : window ? 180 : (row * 255 / image.height()));
            p[4 * x + 2] = static_cast<uint8_t>(mark ? 240 : window ? 40 : ((x + row + seed) & 0xFF));
            p[4 * x + 3] = 0;
        }
    }
}

struct Candidate {
    std::string name;
    std::function<void()> run;
    std::vector<double> wall;
    double cpu = 0;
};

void race(const std::string& title, std::vector<Candidate>& candidates, int frames) {
    for (int i = 0; i < frames; ++i) {
        for (auto& c : candidates) {
            const double w0 = wall_ms(), c0 = thread_cpu_ms();
            c.run();
            c.cpu += thread_cpu_ms() - c0;
            if (i >= 3) c.wall.push_back(wall_ms() - w0);
        }
    }
    fmt::print("{}\n", title);
    for (auto& c : candidates) {
        std::sort(c.wall.begin(), c.wall.end());
        fmt::print("  {:<44} median {:6.2f} ms  p95 {:6.2f} ms  CPU {:6.2f} ms/frame ({:.2f} cores at 60 fps)\n",
                   c.name, c.wall[c.wall.size() / 2], c.wall[c.wall.size() * 95 / 100], c.cpu / frames,
                   c.cpu / frames * 60 / 1000);
    }
}

// The exact BT.709 limited-range luma of a pixel, before rounding.
double reference_luma(const uint8_t* p) { return 16 + (0.2126 * p[2] + 0.7152 * p[1] + 0.0722 * p[0]) * 219 / 255; }

// The largest luma difference of output from the exact value, over the unscaled picture.
int luma_error(const CaptureImage& in, const Nv12Image& out) {
    int worst = 0;
    for (uint32_t row = 0; row < in.height(); ++row) {
        for (uint32_t x = 0; x < in.width(); ++x) {
            const double want = reference_luma(in.pixels() + in.stride() * row + 4 * x);
            const int got = out.y()[out.y_stride() * row + x];
            worst = std::max(worst, static_cast<int>(std::lround(std::fabs(got - want))));
        }
    }
    return worst;
}

// The largest chroma difference from the exact mean of each 2x2 block.
int chroma_error(const CaptureImage& in, const Nv12Image& out) {
    int worst = 0;
    for (uint32_t row = 0; row + 1 < in.height(); row += 2) {
        for (uint32_t x = 0; x + 1 < in.width(); x += 2) {
            double r = 0, g = 0, b = 0;
            for (uint32_t dy = 0; dy < 2; ++dy) {
                for (uint32_t dx = 0; dx < 2; ++dx) {
                    const uint8_t* p = in.pixels() + in.stride() * (row + dy) + 4 * (x + dx);
                    b += p[0] / 4.0;
                    g += p[1] / 4.0;
                    r += p[2] / 4.0;
                }
            }
            const double cb = 128 + (-0.2126 / 1.8556 * r - 0.7152 / 1.8556 * g + 0.5 * b) * 224 / 255;
            const double cr = 128 + (0.5 * r - 0.7152 / 1.5748 * g - 0.0722 / 1.5748 * b) * 224 / 255;
            const uint8_t* uv = out.uv() + out.uv_stride() * (row / 2) + x;
            worst = std::max({worst, static_cast<int>(std::lround(std::fabs(uv[0] - cb))),
                              static_cast<int>(std::lround(std::fabs(uv[1] - cr)))});
        }
    }
    return worst;
}

BgraView view_of(const CaptureImage& image) { return {image.pixels(), image.stride(), image.width(), image.height()}; }
Nv12View view_of(Nv12Image& image) { return {image.y(), image.y_stride(), image.uv(), image.uv_stride()}; }

SwsContext* bgra_to_nv12_swscale(uint32_t iw, uint32_t ih, uint32_t ow, uint32_t oh) {
    SwsContext* c = sws_alloc_context();
    av_opt_set_int(c, "srcw", iw, 0);
    av_opt_set_int(c, "srch", ih, 0);
    av_opt_set_int(c, "src_format", AV_PIX_FMT_BGR0, 0);
    av_opt_set_int(c, "dstw", ow, 0);
    av_opt_set_int(c, "dsth", oh, 0);
    av_opt_set_int(c, "dst_format", AV_PIX_FMT_NV12, 0);
    av_opt_set_int(c, "sws_flags", SWS_BILINEAR, 0);
    av_opt_set_int(c, "threads", 7, 0);
    if (sws_init_context(c, nullptr, nullptr) < 0) return nullptr;
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(c, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    return c;
}

SwsContext* nv12_to_bgra_swscale(uint32_t width, uint32_t height, unsigned threads) {
    SwsContext* c = sws_alloc_context();
    av_opt_set_int(c, "srcw", width, 0);
    av_opt_set_int(c, "srch", height, 0);
    av_opt_set_int(c, "src_format", AV_PIX_FMT_NV12, 0);
    av_opt_set_int(c, "dstw", width, 0);
    av_opt_set_int(c, "dsth", height, 0);
    av_opt_set_int(c, "dst_format", AV_PIX_FMT_BGR0, 0);
    av_opt_set_int(c, "sws_flags", SWS_BILINEAR, 0);
    av_opt_set_int(c, "threads", threads, 0);
    if (sws_init_context(c, nullptr, nullptr) < 0) return nullptr;
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(c, bt709, 0, bt709, 1, 0, 1 << 16, 1 << 16);
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    auto hd = CaptureImage::create(1920, 1080);
    auto uhd = CaptureImage::create(3840, 2160);
    auto out = Nv12Image::create(1920, 1080);
    auto scratch = CaptureImage::create(1920, 1080);
    if (!hd || !uhd || !out || !scratch) return 1;
    paint(**hd, 0);
    paint(**uhd, 0);

    auto ours_uhd = make_nv12_scaler(3840, 2160, 1920, 1080);
    auto ours_hd_2 = make_nv12_scaler(1920, 1080, 1920, 1080, 2);
    auto ours_hd_4 = make_nv12_scaler(1920, 1080, 1920, 1080, 4);
    if (!ours_uhd || !ours_hd_2 || !ours_hd_4) return 1;
    SwsContext* sws_hd = bgra_to_nv12_swscale(1920, 1080, 1920, 1080);
    SwsContext* sws_uhd = bgra_to_nv12_swscale(3840, 2160, 1920, 1080);
    if (sws_hd == nullptr || sws_uhd == nullptr) return 1;
    // Through sws_scale_frame, as the host used it: only that entry point uses swscale's threads.
    auto swscale_to_nv12 = [&](SwsContext* c, const CaptureImage& in) {
        AVFrame* source = av_frame_alloc();
        AVFrame* target = av_frame_alloc();
        source->format = AV_PIX_FMT_BGR0;
        source->width = static_cast<int>(in.width());
        source->height = static_cast<int>(in.height());
        source->data[0] = const_cast<uint8_t*>(in.pixels());
        source->linesize[0] = static_cast<int>(in.stride());
        source->buf[0] = av_buffer_create(
            source->data[0], in.size_bytes(), [](void*, uint8_t*) {}, nullptr, 0);
        target->format = AV_PIX_FMT_NV12;
        target->width = 1920;
        target->height = 1080;
        target->data[0] = out->y();
        target->data[1] = out->uv();
        target->linesize[0] = static_cast<int>(out->y_stride());
        target->linesize[1] = static_cast<int>(out->uv_stride());
        target->buf[0] = av_buffer_create(
            out->y(), 1, [](void*, uint8_t*) {}, nullptr, 0);
        (void)sws_scale_frame(c, target, source);
        av_frame_free(&source);
        av_frame_free(&target);
    };
    {
        std::vector<Candidate> host = {
            {"swscale (bilinear, 7 threads)", [&] { swscale_to_nv12(sws_hd, **hd); }},
            {"own BT.709 kernel, one thread",
             [&] { bgra_to_nv12_bt709(view_of(**hd), view_of(*out), 0, (*hd)->height()); }},
            {"the host's converter, kernel in 2 bands", [&] { (void)(*ours_hd_2)->convert(**hd, *out); }},
            {"the host's converter, kernel in 4 bands", [&] { (void)(*ours_hd_4)->convert(**hd, *out); }},
            {"libyuv ARGBToNV12 (BT.601: wrong matrix)",
             [&] {
                 libyuv::ARGBToNV12((*hd)->pixels(), static_cast<int>((*hd)->stride()), out->y(),
                                    static_cast<int>(out->y_stride()), out->uv(), static_cast<int>(out->uv_stride()),
                                    1920, 1080);
             }},
        };
        race(fmt::format("host BGRA -> NV12, 1920x1080, {} frames each:", frames), host, frames);
        swscale_to_nv12(sws_hd, **hd);
        fmt::print("  error against exact BT.709: swscale luma {} chroma {}", luma_error(**hd, *out),
                   chroma_error(**hd, *out));
        bgra_to_nv12_bt709(view_of(**hd), view_of(*out), 0, (*hd)->height());
        fmt::print(", own kernel luma {} chroma {}\n", luma_error(**hd, *out), chroma_error(**hd, *out));
    }
    {
        std::vector<Candidate> scaled = {
            {"swscale (bilinear, 7 threads)", [&] { swscale_to_nv12(sws_uhd, **uhd); }},
            {"the host's converter (box scale + kernel, 4 bands)", [&] { (void)(*ours_uhd)->convert(**uhd, *out); }},
            {"libyuv ARGBScale (box) + own kernel",
             [&] {
                 libyuv::ARGBScale((*uhd)->pixels(), static_cast<int>((*uhd)->stride()), 3840, 2160,
                                   (*scratch)->pixels(), static_cast<int>((*scratch)->stride()), 1920, 1080,
                                   libyuv::kFilterBox);
                 bgra_to_nv12_bt709(view_of(**scratch), view_of(*out), 0, 1080);
             }},
            {"libyuv ARGBScale (bilinear) + own kernel",
             [&] {
                 libyuv::ARGBScale((*uhd)->pixels(), static_cast<int>((*uhd)->stride()), 3840, 2160,
                                   (*scratch)->pixels(), static_cast<int>((*scratch)->stride()), 1920, 1080,
                                   libyuv::kFilterBilinear);
                 bgra_to_nv12_bt709(view_of(**scratch), view_of(*out), 0, 1080);
             }},
        };
        race(fmt::format("host BGRA -> NV12, 3840x2160 scaled to 1920x1080, {} frames each:", frames), scaled, frames);
    }
    {
        bgra_to_nv12_bt709(view_of(**hd), view_of(*out), 0, 1080);
        SwsContext* sws_many = nv12_to_bgra_swscale(1920, 1080, 7);
        SwsContext* sws_one = nv12_to_bgra_swscale(1920, 1080, 1);
        auto bgra = CaptureImage::create(1920, 1080);
        if (!bgra) return 1;
        auto swscale_run = [&](SwsContext* c) {
            const uint8_t* src[] = {out->y(), out->uv()};
            const int src_stride[] = {static_cast<int>(out->y_stride()), static_cast<int>(out->uv_stride())};
            uint8_t* dst[] = {(*bgra)->pixels()};
            const int dst_stride[] = {static_cast<int>((*bgra)->stride())};
            sws_scale(c, src, src_stride, 0, 1080, dst, dst_stride);
        };
        std::vector<Candidate> viewer = {
            {"swscale, 7 threads", [&] { swscale_run(sws_many); }},
            {"swscale, 1 thread", [&] { swscale_run(sws_one); }},
            {"own BT.709 kernel, 1 thread",
             [&] {
                 nv12_to_bgra_bt709({out->y(), out->y_stride(), out->uv(), out->uv_stride()}, 1920, 1080,
                                    (*bgra)->pixels(), (*bgra)->stride(), 0, 1080);
             }},
            {"libyuv NV12ToARGBMatrix (BT.709; clamps blue), 1 thread",
             [&] {
                 libyuv::NV12ToARGBMatrix(out->y(), static_cast<int>(out->y_stride()), out->uv(),
                                          static_cast<int>(out->uv_stride()), (*bgra)->pixels(),
                                          static_cast<int>((*bgra)->stride()), &libyuv::kYuvH709Constants, 1920, 1080);
             }},
        };
        race(fmt::format("viewer NV12 -> BGRA, 1920x1080, {} frames each:", frames), viewer, frames);
        sws_freeContext(sws_many);
        sws_freeContext(sws_hd);
        sws_freeContext(sws_uhd);
        sws_freeContext(sws_one);
    }
    return 0;
}
