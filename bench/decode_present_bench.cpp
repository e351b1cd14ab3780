// Decode and present time per frame of the viewer's video pipeline, for H.264 and HEVC
// at 1920x1080 and 3840x2160: libavcodec as the render thread runs it (VAAPI when a
// render node opens, else software with slice threads), then both presenters on a
// private Xvfb screen: the shared-memory one (BT.709 kernel + MIT-SHM) and OpenGL, which on a
// machine without a GPU runs on Mesa's llvmpipe.
//
//   decode_present_bench [FRAMES]     (default 120 frames per codec and size)
//
// Each picture is presented right after it is decoded, one at a time, as the render
// thread does. "cores" is this process's CPU time over the wall time of the step (the
// X server's copy of the shared-memory image is not in it).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <sys/resource.h>

#include <QGuiApplication>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QWindow>

extern "C" {
#include <libavutil/log.h>
}

#include <fmt/format.h>

#include "core/base/clock.h"
#include "platform/shm_presenter.h"
#include "platform/testing/test_servers.h"
#include "platform/testing/test_streams.h"
#include "viewer/decode/video_decoder.h"
#include "viewer/qt/gl_presenter.h"

using namespace vesko;

namespace {

uint64_t cpu_micros() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<uint64_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000 +
           static_cast<uint64_t>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

struct Samples {
    std::vector<double> ms;
    uint64_t cpu_us = 0;
    uint64_t wall_us = 0;

    void add(uint64_t wall_start, uint64_t cpu_start) {
        const uint64_t wall = now_micros() - wall_start;
        ms.push_back(static_cast<double>(wall) / 1000.0);
        wall_us += wall;
        cpu_us += cpu_micros() - cpu_start;
    }
    std::string text() const {
        if (ms.empty()) return "no samples";
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        double sum = 0;
        for (double v : sorted) sum += v;
        const double p95 = sorted[std::min(sorted.size() - 1, sorted.size() * 95 / 100)];
        return fmt::format("mean {:6.2f} ms  p95 {:6.2f} ms  cores {:4.2f}", sum / static_cast<double>(sorted.size()),
                           p95, wall_us > 0 ? static_cast<double>(cpu_us) / static_cast<double>(wall_us) : 0.0);
    }
};

void settle() {
    for (int i = 0; i < 20; ++i) QGuiApplication::processEvents(QEventLoop::AllEvents, 5);
}

struct GlWindow {
    GlWindow(uint32_t width, uint32_t height) {
        window.setSurfaceType(QSurface::OpenGLSurface);
        window.setFlags(Qt::FramelessWindowHint);
        window.setGeometry(0, 0, static_cast<int>(width), static_cast<int>(height));
        window.show();
        for (int i = 0; i < 200 && !window.isExposed(); ++i) QGuiApplication::processEvents(QEventLoop::AllEvents, 10);
        QSurfaceFormat format = window.requestedFormat();
        format.setSwapInterval(0);
        context.setFormat(format);
        context.create();
    }
    QWindow window;
    QOpenGLContext context;
};

int run(uint32_t frames) {
    std::string gl_renderer = "unknown";
    {
        GlWindow probe(64, 64);
        if (probe.context.makeCurrent(&probe.window)) {
            const auto* name = reinterpret_cast<const char*>(probe.context.functions()->glGetString(GL_RENDERER));
            if (name != nullptr) gl_renderer = name;
            probe.context.doneCurrent();
        }
    }
    fmt::print("decode_present_bench: {} frames per case; OpenGL renderer: {}\n", frames, gl_renderer);
    struct Size {
        uint32_t width, height;
    };
    for (VideoCodec codec : {VideoCodec::H264, VideoCodec::Hevc}) {
        for (Size size : {Size{1920, 1080}, Size{3840, 2160}}) {
            testing::TestStreamShape shape;
            shape.codec = codec;
            shape.width = size.width;
            shape.height = size.height;
            shape.frames = frames;
            shape.keyframe_interval = 0;
            shape.noisy = true;
            shape.kbps = size.width > 1920 ? 50'000 : 25'000;
            auto units = testing::encode_test_stream(shape);
            if (!units) {
                fmt::print("{} {}x{}: encoding failed: {:#}\n", codec_label(codec), size.width, size.height,
                           units.error());
                continue;
            }
            size_t bytes = 0;
            for (const auto& unit : *units) bytes += unit.data.size();

            auto decoder = open_video_decoder(codec, size.width, size.height, 60);
            if (!decoder) {
                fmt::print("decoder: {:#}\n", decoder.error());
                return 1;
            }
            GlWindow shm_window(size.width, size.height);
            GlWindow gl_window(size.width, size.height);
            settle();
            auto shm =
                make_shm_presenter("", static_cast<uint32_t>(shm_window.window.winId()), {size.width, size.height});
            if (!shm) {
                fmt::print("shm presenter: {:#}\n", shm.error());
                return 1;
            }
            auto gl = make_gl_presenter(&gl_window.context, &gl_window.window, {size.width, size.height}, false);
            Samples decode, present_shm, present_gl;
            for (uint32_t i = 0; i < units->size(); ++i) {
                uint64_t wall = now_micros();
                uint64_t cpu = cpu_micros();
                DecodeOutput out = decode_access_unit(*decoder, (*units)[i].data, i);
                decode.add(wall, cpu);
                if (!out.picture) {
                    fmt::print("frame {}: {}\n", i, out.error ? out.error->full() : "no picture");
                    continue;
                }
                wall = now_micros();
                cpu = cpu_micros();
                if (auto shown = (*shm)->blit_and_present(*out.picture, size.width, size.height); !shown) {
                    fmt::print("shm present: {:#}\n", shown.error());
                    return 1;
                }
                present_shm.add(wall, cpu);
                wall = now_micros();
                cpu = cpu_micros();
                if (auto shown = gl->blit_and_present(*out.picture, size.width, size.height); !shown) {
                    fmt::print("gl present: {:#}\n", shown.error());
                    return 1;
                }
                // Without a finish the swap only queues the work.
                gl_window.context.functions()->glFinish();
                present_gl.add(wall, cpu);
            }
            fmt::print("{:5} {}x{} ({:.1f} Mbit/s at 60 fps)\n", codec_label(codec), size.width, size.height,
                       static_cast<double>(bytes) * 8 * 60 / static_cast<double>(units->size()) / 1e6);
            fmt::print("  decode  {:14} {}\n", decoder->label, decode.text());
            fmt::print("  present {:14} {}\n", "shm", present_shm.text());
            fmt::print("  present {:14} {}\n", "opengl", present_gl.text());
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_ERROR);  // the encoders' statistics are not the figures
    const uint32_t frames = argc > 1 ? static_cast<uint32_t>(std::max(1, std::atoi(argv[1]))) : 120;
    auto server = testing::XvfbServer::start(3840, 2160);
    if (!server) {
        fmt::print(stderr, "Xvfb: {:#}\n", server.error());
        return 1;
    }
    setenv("DISPLAY", server->display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    QGuiApplication app(argc, argv);
    return run(frames);
}
