// Host and viewer on loopback at 1920x1080, 60 fps, with the software encoder:
// the host runs as its own vesko process under a private Xvfb display whose
// desktop keeps changing; this program is the viewer. Prints the latency from
// capture to a complete frame at the viewer, the frame rate sustained and the
// host's CPU time per frame.
//
//   end_to_end_bench [seconds]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>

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
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) {
            stime = std::stoull(f);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    auto xvfb = vesko::testing::XvfbServer::start(1920, 1080);
    if (!xvfb) {
        std::fprintf(stderr, "Xvfb: %s\n", xvfb.error().full().c_str());
        return 1;
    }
    std::atomic<bool> stop{false};
    std::thread painter([&] {
        int screen_no = 0;
        xcb_connection_t* c = xcb_connect(xvfb->display().c_str(), &screen_no);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const xcb_gcontext_t gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, screen->root, 0, nullptr);
        for (uint32_t i = 0; !stop; ++i) {
            const uint32_t colour = (i * 2654435761u) & 0xFFFFFF;
            xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
            const xcb_rectangle_t r{static_cast<int16_t>((i * 37) % 1600), static_cast<int16_t>((i * 53) % 900), 320,
                                    180};
            xcb_poly_fill_rectangle(c, screen->root, gc, 1, &r);
            xcb_flush(c);
            std::this_thread::sleep_for(8ms);
        }
        xcb_disconnect(c);
    });

    const std::string exe =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "client" / "vesko").string();
    char templ[] = "/tmp/vesko-bench-XXXXXX";
    const std::string appdata = ::mkdtemp(templ);
    const uint16_t port = static_cast<uint16_t>(30000 + getpid() % 20000);
    const pid_t host = fork();
    if (host == 0) {
        setenv("DISPLAY", xvfb->display().c_str(), 1);
        setenv("APPDATA", appdata.c_str(), 1);
        setenv("PULSE_SERVER", "unix:/nonexistent", 1);
        freopen("/dev/null", "w", stderr);
        execl(exe.c_str(), exe.c_str(), "--host", "--password", "135790", "--port", std::to_string(port).c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    std::this_thread::sleep_for(1s);

    StreamParams params;
    params.password = "135790";
    params.fps = 60;
    params.bitrate_kbps = 20000;
    params.width = 1920;
    params.height = 1080;
    auto session = connect_session("127.0.0.1", port, params);
    if (!session) {
        std::fprintf(stderr, "connect: %s\n", session.error().full().c_str());
        kill(host, SIGTERM);
        return 1;
    }
    mark_decoder_attached(*session);
    std::printf("stream %ux%u@%u, %u kbps, %s\n", session->host.width, session->host.height, session->host.fps,
                session->host.bitrate_kbps, codec_label(session->host.codec).data());

    // Skip the first second: the encoder warms up and the clock offset settles.
    const auto warmup_end = std::chrono::steady_clock::now() + 1s;
    const auto end = warmup_end + std::chrono::seconds(seconds);
    std::vector<double> latency_ms;
    uint64_t frames = 0, bytes = 0;
    double cpu_start = 0;
    bool measuring = false;
    std::chrono::steady_clock::time_point measure_start;
    while (std::chrono::steady_clock::now() < end) {
        auto frame = session->frames.recv_timeout(100ms);
        if (!frame) continue;
        if (!measuring && std::chrono::steady_clock::now() >= warmup_end) {
            measuring = true;
            measure_start = std::chrono::steady_clock::now();
            cpu_start = cpu_seconds(host);
        }
        if (!measuring) continue;
        ++frames;
        bytes += frame->data.size();
        if (frame->capture_time && frame->complete_us > *frame->capture_time) {
            latency_ms.push_back(static_cast<double>(frame->complete_us - *frame->capture_time) / 1000.0);
        }
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - measure_start).count();
    const double cpu = cpu_seconds(host) - cpu_start;
    session->close();
    kill(host, SIGTERM);
    waitpid(host, nullptr, 0);
    stop = true;
    painter.join();
    std::filesystem::remove_all(appdata);

    std::printf("frames %llu in %.1f s: %.1f fps, %.1f Mbit/s\n", static_cast<unsigned long long>(frames), elapsed,
                static_cast<double>(frames) / elapsed, static_cast<double>(bytes) * 8 / elapsed / 1e6);
    std::printf("capture -> complete frame: median %.2f ms, p95 %.2f ms (%zu samples)\n", percentile(latency_ms, 0.5),
                percentile(latency_ms, 0.95), latency_ms.size());
    std::printf("host CPU per frame: %.2f ms (%.0f%% of one core)\n",
                frames ? cpu * 1000 / static_cast<double>(frames) : 0.0, cpu / elapsed * 100);
    return 0;
}
