// Host and viewer on loopback, 60 fps, with the software encoder and its rate control:
// the host runs as its own vesko process under a private Xvfb display where a third of
// the screen moves at up to 240 Hz (a detailed picture scrolling sideways, the heavy
// motion a video or a scrolled page makes); this program is the viewer. Prints the
// latency from capture to a complete frame at the viewer, the frame rate sustained, the
// bitrate, the CPU of both sides, the host's own stage means and the machine's steal time.
//
//   end_to_end_bench [SECONDS] [1080p|4k|both|4k-codecs [ROUNDS]]     (default 10 s, both)
//
// 1080p streams a 1920x1080 screen as it is; 4k streams a 3840x2160 screen scaled to
// 1920x1080. 4k-codecs streams the 3840x2160 screen at 3840x2160 with each codec in turn,
// ROUNDS times (default 3), and prints the medians side by side: H.264 as a host without
// video hardware chooses it (libx264), HEVC with the host pinned to libx265.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include "bench/bench_support.h"
#include "core/viewer/viewer_session.h"
#include "platform/testing/test_servers.h"

using namespace vesko;
using namespace std::chrono_literals;

namespace {

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// utime + stime of a process in seconds.
double cpu_seconds(pid_t pid) {
    return static_cast<double>(bench::process_cpu_ticks(pid)) / bench::clock_ticks_per_second();
}

double own_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Scrolls a band a third of the screen high by 8 pixels a step, up to 240 steps a
// second: gradients, text-like marks and a little noise, so every step brings new detail
// to the encoder. The rest of the screen stays still.
void paint_motion(const std::string& display, uint32_t width, uint32_t height, const std::atomic<bool>& stop,
                  std::atomic<uint64_t>& steps) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, screen->root, 0, nullptr);
    const uint32_t band = height / 3;
    const uint32_t texture_width = width * 2;
    std::vector<uint32_t> texture(size_t{texture_width} * band);
    uint32_t seed = 7;
    for (uint32_t y = 0; y < band; ++y) {
        for (uint32_t x = 0; x < texture_width; ++x) {
            seed = seed * 1664525 + 1013904223;
            const bool mark = (x / 3 + y / 5) % 4 == 0 && (y % 20) < 10 && (x / 200) % 2 == 0;
            const uint32_t r = mark ? 240 : (x * 255 / texture_width + (seed >> 30)) & 0xFF;
            const uint32_t g = mark ? 240 : (y * 255 / band) & 0xFF;
            const uint32_t b = mark ? 240 : ((x + y) / 4) & 0xFF;
            texture[size_t{y} * texture_width + x] = r << 16 | g << 8 | b;
        }
    }
    const uint32_t top = height / 3;
    // Rows of a width-wide window of the texture at offset, put in bands that fit a request.
    const uint32_t max_bytes = xcb_get_maximum_request_length(c) * 4 - 64;
    auto put = [&](uint32_t x, uint32_t put_width, uint32_t offset) {
        const uint32_t rows_per_put = std::max<uint32_t>(1, std::min<uint32_t>(band, max_bytes / (put_width * 4)));
        std::vector<uint32_t> rows(size_t{put_width} * rows_per_put);
        for (uint32_t y = 0; y < band; y += rows_per_put) {
            const uint32_t n = std::min(rows_per_put, band - y);
            for (uint32_t r = 0; r < n; ++r) {
                std::memcpy(rows.data() + size_t{r} * put_width,
                            texture.data() + size_t{y + r} * texture_width + offset % (texture_width - put_width),
                            size_t{put_width} * 4);
            }
            xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, gc, static_cast<uint16_t>(put_width),
                          static_cast<uint16_t>(n), static_cast<int16_t>(x), static_cast<int16_t>(top + y), 0,
                          screen->root_depth, n * put_width * 4, reinterpret_cast<const uint8_t*>(rows.data()));
        }
    };
    put(0, width, 0);
    constexpr uint32_t kStep = 8;
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t step = 1; !stop; ++step) {
        // The band scrolls left inside the server, and the new column comes in at its right.
        xcb_copy_area(c, screen->root, screen->root, gc, kStep, static_cast<int16_t>(top), 0, static_cast<int16_t>(top),
                      static_cast<uint16_t>(width - kStep), static_cast<uint16_t>(band));
        put(width - kStep, kStep, step * kStep + width - kStep);
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        steps.fetch_add(1);
        std::this_thread::sleep_until(start + std::chrono::microseconds(4'167) * step);
    }
    xcb_disconnect(c);
}

// What one run streams.
struct Stream {
    uint32_t screen_width = 1920;
    uint32_t screen_height = 1080;
    uint16_t width = 1920;  // the size asked for
    uint16_t height = 1080;
    uint32_t kbps = 20000;
    VideoCodec codec = VideoCodec::H264;
    const char* pinned_encoder = nullptr;  // VESKO_ENCODER for the host
};

// The figures of one run.
struct Figures {
    double fps = 0;
    double latency_ms = 0;  // median, capture to complete frame
    double mbits = 0;
    double host_cores = 0;
    VideoCodec codec = VideoCodec::H264;
};

std::optional<Figures> run(int seconds, const Stream& stream) {
    const uint32_t screen_width = stream.screen_width;
    const uint32_t screen_height = stream.screen_height;
    auto xvfb = vesko::testing::XvfbServer::start(static_cast<int>(screen_width), static_cast<int>(screen_height));
    if (!xvfb) {
        std::fprintf(stderr, "Xvfb: %s\n", xvfb.error().full().c_str());
        return std::nullopt;
    }
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> steps{0};
    std::thread painter(paint_motion, xvfb->display(), screen_width, screen_height, std::cref(stop), std::ref(steps));

    const std::string exe = bench::vesko_executable().string();
    char templ[] = "/tmp/vesko-bench-XXXXXX";
    const std::string appdata = ::mkdtemp(templ);
    const uint16_t port = static_cast<uint16_t>(30000 + getpid() % 20000 + static_cast<int>(screen_width % 7));
    const pid_t host = fork();
    if (host == 0) {
        setenv("DISPLAY", xvfb->display().c_str(), 1);
        setenv("APPDATA", appdata.c_str(), 1);
        setenv("HOME", appdata.c_str(), 1);
        setenv("XDG_CONFIG_HOME", appdata.c_str(), 1);
        setenv("PULSE_SERVER", "unix:/nonexistent", 1);
        if (stream.pinned_encoder != nullptr) setenv("VESKO_ENCODER", stream.pinned_encoder, 1);
        if (freopen("/dev/null", "w", stderr) == nullptr) _exit(126);
        execl(exe.c_str(), exe.c_str(), "--host", "--password", "135790", "--port", std::to_string(port).c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    std::this_thread::sleep_for(1s);

    StreamParams params;
    params.password = "135790";
    params.fps = 60;
    params.bitrate_kbps = stream.kbps;
    params.width = stream.width;
    params.height = stream.height;
    params.codec = stream.codec;
    auto session = connect_session("127.0.0.1", port, params);
    if (!session) {
        std::fprintf(stderr, "connect: %s\n", session.error().full().c_str());
        kill(host, SIGTERM);
        waitpid(host, nullptr, 0);
        stop = true;
        painter.join();
        return std::nullopt;
    }
    mark_decoder_attached(*session);

    // Skip the first seconds: the encoder warms up and the clock offset settles.
    const auto warmup_end = std::chrono::steady_clock::now() + 2s;
    const auto end = warmup_end + std::chrono::seconds(seconds);
    std::vector<double> latency_ms;
    uint64_t frames = 0, bytes = 0, steps0 = 0;
    double host_cpu0 = 0, own_cpu0 = 0;
    bench::CpuTicks machine0;
    bool measuring = false;
    std::chrono::steady_clock::time_point measure_start;
    while (std::chrono::steady_clock::now() < end) {
        auto frame = session->frames.recv_timeout(100ms);
        if (!frame) continue;
        if (!measuring && std::chrono::steady_clock::now() >= warmup_end) {
            measuring = true;
            measure_start = std::chrono::steady_clock::now();
            host_cpu0 = cpu_seconds(host);
            own_cpu0 = own_cpu_seconds();
            machine0 = bench::machine_ticks();
            steps0 = steps.load();
        }
        if (!measuring) continue;
        ++frames;
        bytes += frame->data.size();
        if (frame->capture_time && frame->complete_us > *frame->capture_time) {
            latency_ms.push_back(static_cast<double>(frame->complete_us - *frame->capture_time) / 1000.0);
        }
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - measure_start).count();
    const double host_cores = (cpu_seconds(host) - host_cpu0) / elapsed;
    const double own_cores = (own_cpu_seconds() - own_cpu0) / elapsed;
    const bench::CpuTicks machine1 = bench::machine_ticks();
    const double painted = static_cast<double>(steps.load() - steps0) / elapsed;
    const std::string stages = bench::last_line_with(appdata, "host.log", "stages: ");
    session->close();
    kill(host, SIGTERM);
    waitpid(host, nullptr, 0);
    stop = true;
    painter.join();
    std::filesystem::remove_all(appdata);

    const double steal = bench::steal_percent(machine0, machine1);
    std::printf("%ux%u screen streamed at %ux%u@%u, %u kbps, %s; a third of it moving at %.0f steps/s\n", screen_width,
                screen_height, session->host.width, session->host.height, session->host.fps, session->host.bitrate_kbps,
                codec_label(session->host.codec).data(), painted);
    std::printf("  machine: steal %.1f %%, load average %.1f\n", steal, bench::load_average());
    std::printf("  frames %llu in %.1f s: %.1f fps (goal 60), %.1f Mbit/s\n", static_cast<unsigned long long>(frames),
                elapsed, static_cast<double>(frames) / elapsed, static_cast<double>(bytes) * 8 / elapsed / 1e6);
    std::printf("  capture -> complete frame: median %.2f ms (goal <= 7), p95 %.2f ms (%zu samples)\n",
                percentile(latency_ms, 0.5), percentile(latency_ms, 0.95), latency_ms.size());
    std::printf("  CPU: host %.2f cores (%.2f ms a frame), headless viewer %.2f cores\n", host_cores,
                frames ? host_cores * elapsed * 1000 / static_cast<double>(frames) : 0.0, own_cores);
    std::printf("  host %s%s\n", stages.empty() ? "" : "stages: ", stages.c_str());
    Figures figures;
    figures.fps = static_cast<double>(frames) / elapsed;
    figures.latency_ms = percentile(latency_ms, 0.5);
    figures.mbits = static_cast<double>(bytes) * 8 / elapsed / 1e6;
    figures.host_cores = host_cores;
    figures.codec = session->host.codec;
    return figures;
}

int run_scaled(int seconds, uint32_t screen_width, uint32_t screen_height) {
    Stream stream;
    stream.screen_width = screen_width;
    stream.screen_height = screen_height;
    return run(seconds, stream) ? 0 : 1;
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// The 4K screen at 4K, the two codecs alternating so that both see the same load.
int run_4k_codecs(int seconds, int rounds) {
    Stream h264;
    h264.screen_width = h264.width = 3840;
    h264.screen_height = h264.height = 2160;
    h264.kbps = 50000;
    Stream hevc = h264;
    hevc.codec = VideoCodec::Hevc;
    hevc.pinned_encoder = "libx265";
    const Stream* streams[] = {&h264, &hevc};
    const char* names[] = {"H.264 (libx264)", "HEVC (libx265)"};
    std::vector<Figures> results[2];
    std::vector<double> loads;
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < 2; ++i) {
            loads.push_back(bench::load_average());
            auto figures = run(seconds, *streams[i]);
            if (!figures) return 1;
            results[i].push_back(*figures);
        }
    }
    std::printf("\n3840x2160 screen streamed at 3840x2160@60, 50 Mbit/s, medians of %d rounds (load average %.1f)\n",
                rounds, median(loads));
    for (int i = 0; i < 2; ++i) {
        auto pick = [&](double Figures::*field) {
            std::vector<double> v;
            for (const Figures& f : results[i]) v.push_back(f.*field);
            return median(v);
        };
        std::printf("  %-16s streamed %s: %5.1f fps, capture -> complete %6.2f ms, %5.1f Mbit/s, host %.2f cores\n",
                    names[i], codec_label(results[i].front().codec).data(), pick(&Figures::fps),
                    pick(&Figures::latency_ms), pick(&Figures::mbits), pick(&Figures::host_cores));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const std::string which = argc > 2 ? argv[2] : "both";
    if (which == "4k-codecs") return run_4k_codecs(seconds, argc > 3 ? std::max(1, std::atoi(argv[3])) : 3);
    int result = 0;
    if (which == "1080p" || which == "both") result |= run_scaled(seconds, 1920, 1080);
    if (which == "4k" || which == "both") result |= run_scaled(seconds, 3840, 2160);
    return result;
}
