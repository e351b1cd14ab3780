// Desktop capture and NV12 conversion times on a private Xvfb display of each size:
// one changed desktop image per frame, converted at the display's own size and, for
// the large display, scaled down to 1920x1080.
//
//   capture_bench [FRAMES]     (default 200 per size)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <xcb/xcb.h>

#include "host/capture.h"
#include "host/displays.h"
#include "platform/linux/xcb_handle.h"
#include "platform/testing/test_servers.h"

using namespace vesko;

namespace {

struct Figures {
    double median_ms = 0;
    double p99_ms = 0;
};

Figures summarize(std::vector<double> ms) {
    if (ms.empty()) return {};
    std::sort(ms.begin(), ms.end());
    const size_t p99 = std::min(ms.size() - 1, (ms.size() * 99 + 99) / 100 - 1);
    return Figures{ms[ms.size() / 2], ms[p99]};
}

double since_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

class Painter {
public:
    explicit Painter(x11::Display d) : d_(std::move(d)), gc_(xcb_generate_id(c())) {
        xcb_create_gc(c(), gc_, d_.screen->root, 0, nullptr);
    }
    xcb_connection_t* c() const { return d_.conn.get(); }
    void fill(int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t pixel) {
        xcb_change_gc(c(), gc_, XCB_GC_FOREGROUND, &pixel);
        const xcb_rectangle_t rect{x, y, w, h};
        xcb_poly_fill_rectangle(c(), d_.screen->root, gc_, 1, &rect);
        std::free(xcb_get_input_focus_reply(c(), xcb_get_input_focus(c()), nullptr));
    }

private:
    x11::Display d_;
    xcb_gcontext_t gc_;
};

int run_size(uint16_t width, uint16_t height, int frames) {
    auto server = testing::XvfbServer::start(width, height);
    if (!server) {
        fmt::print(stderr, "Xvfb {}x{}: {:#}\n", width, height, server.error());
        return 1;
    }
    auto connected = x11::connect(server->display());
    if (!connected) {
        fmt::print(stderr, "{:#}\n", connected.error());
        return 1;
    }
    Painter painter(std::move(*connected));
    // Blocks of varied colour, so the image is not one flat area.
    for (int y = 0; y < height; y += 120) {
        for (int x = 0; x < width; x += 160) {
            painter.fill(static_cast<int16_t>(x), static_cast<int16_t>(y), 160, 120,
                         static_cast<uint32_t>((x * 7919 + y * 104729) & 0xffffff));
        }
    }

    const auto displays = enumerate_displays(server->display());
    if (displays.empty()) {
        fmt::print(stderr, "no display on {}\n", server->display());
        return 1;
    }
    auto backend = make_x11_capture_backend(server->display());
    DeviceCache cache;
    auto capture = open_capture(displays[0], CaptureServices{*backend, cache, system_time()});
    if (!capture) {
        fmt::print(stderr, "open_capture: {:#}\n", capture.error());
        return 1;
    }

    std::vector<std::pair<uint32_t, uint32_t>> targets = {{width, height}};
    if (width > 1920) targets.emplace_back(1920, 1080);

    // One target size at a time: the converter is built for one size pair.
    std::vector<double> capture_ms;
    for (const auto& [target_width, target_height] : targets) {
        std::vector<double> convert_ms;
        for (int i = 0; i < frames + 1; ++i) {
            // A small change each frame; the wait lets its damage event reach the capture's
            // connection, so the figure is the capture's work rather than the poll step.
            painter.fill(static_cast<int16_t>(i % 100), 0, 8, 8, static_cast<uint32_t>(i * 0x10101));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const auto start = std::chrono::steady_clock::now();
            auto t = capture->capture_frame(100);
            const double took = since_ms(start);
            if (!t) {
                fmt::print(stderr, "capture_frame: {:#}\n", t.error());
                return 1;
            }
            if (!*t) continue;
            const auto convert_start = std::chrono::steady_clock::now();
            auto picture = capture->convert_to_nv12(target_width, target_height);
            const double convert_took = since_ms(convert_start);
            if (!picture) {
                fmt::print(stderr, "convert_to_nv12: {:#}\n", picture.error());
                return 1;
            }
            // The first round includes making the capture image and the converter.
            if (i == 0) continue;
            capture_ms.push_back(took);
            convert_ms.push_back(convert_took);
        }
        const Figures f = summarize(convert_ms);
        fmt::print("{}x{}: convert to {}x{} NV12  median {:6.2f} ms  p99 {:6.2f} ms  ({} frames)\n", width, height,
                   target_width, target_height, f.median_ms, f.p99_ms, convert_ms.size());
    }
    const Figures c = summarize(capture_ms);
    fmt::print("{}x{}: capture  median {:6.2f} ms  p99 {:6.2f} ms  ({} frames)\n", width, height, c.median_ms, c.p99_ms,
               capture_ms.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 200;
    if (argc > 1) frames = std::max(1, std::atoi(argv[1]));
    int status = run_size(1920, 1080, frames);
    status |= run_size(3840, 2160, frames);
    return status;
}
