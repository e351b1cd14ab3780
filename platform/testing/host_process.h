// What the tests that run the real host as its own process share: a painter that keeps
// the host's desktop changing, and the host started until it listens.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include "platform/testing/process_runner.h"

namespace vesko::testing {

// Where and how often DesktopPainter paints: rectangles of one size, placed over a span
// of the screen.
struct PaintMotion {
    uint16_t width = 200;
    uint16_t height = 120;
    int16_t span_x = 1000;
    int16_t span_y = 600;
    std::chrono::milliseconds interval{15};
};

// Keeps part of a desktop changing, so the host always has new pictures.
class DesktopPainter {
public:
    explicit DesktopPainter(const std::string& display, PaintMotion motion = {}) {
        thread_ = std::thread([this, display, motion] {
            xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
            if (xcb_connection_has_error(c)) {
                xcb_disconnect(c);
                return;
            }
            xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
            const xcb_gcontext_t gc = xcb_generate_id(c);
            xcb_create_gc(c, gc, screen->root, 0, nullptr);
            for (uint32_t i = 0; !stop_ && i < 3000; ++i) {
                const uint32_t colour = (i * 2654435761u) & 0xFFFFFF;
                xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
                const xcb_rectangle_t r{static_cast<int16_t>((i * 37) % static_cast<uint32_t>(motion.span_x)),
                                        static_cast<int16_t>((i * 53) % static_cast<uint32_t>(motion.span_y)),
                                        motion.width, motion.height};
                xcb_poly_fill_rectangle(c, screen->root, gc, 1, &r);
                xcb_flush(c);
                std::this_thread::sleep_for(motion.interval);
            }
            xcb_disconnect(c);
        });
    }
    ~DesktopPainter() {
        stop_ = true;
        thread_.join();
    }
    DesktopPainter(const DesktopPainter&) = delete;
    DesktopPainter& operator=(const DesktopPainter&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// How a `vesko --host` with the tests' password 246810 runs.
struct HostLaunch {
    std::string display;
    std::string appdata;              // its data folder; host.log is under appdata/vesko
    std::string name;                 // the host's device name
    std::vector<std::string> prefix;  // run before the program (e.g. ip netns exec NAME)
};

// Starts the host on port (a free one when 0) and waits until it listens. A port found
// free can be taken by a parallel test before the host binds it; the host then exits
// with its bind error, and another port is tried. Fails the test when the host does not
// listen.
inline void start_listening_host(std::optional<ChildProcess>& host, uint16_t& port, const HostLaunch& launch) {
    const std::string log = launch.appdata + "/vesko/host.log";
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (port == 0) port = free_host_port();
        ASSERT_NE(port, 0);
        host.emplace(ChildProcess::start(
            {vesko_executable().string(), "--host", "--password", "246810", "--port", std::to_string(port)},
            {{"DISPLAY", launch.display},
             {"APPDATA", launch.appdata},
             {"COMPUTERNAME", launch.name},
             {"PULSE_SERVER", "unix:/nonexistent"}},
            launch.prefix));
        bool exited = false;
        const bool listening = eventually(
            [&] {
                if (read_file(log).find("listening on TCP") != std::string::npos) return true;
                exited = host->wait(std::chrono::milliseconds(0)).has_value();
                return exited;
            },
            std::chrono::seconds(10));
        if (listening && !exited) return;
        if (!exited) break;
        port = 0;
    }
    FAIL() << "the host did not start listening: " << host->err();
}

}  // namespace vesko::testing
