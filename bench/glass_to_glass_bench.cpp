// Glass-to-glass latency of a whole session on this machine: a painter on X screen A
// paints, 60 times a second, a block code of its paint time over moving content;
// `vesko --host` streams screen A; the viewer (`vesko 127.0.0.1 ...`, the session window)
// shows it on screen B (2560x1440, so 1080p shows 1:1); a sampler reads the code off the
// "vesko.video" window through MIT-SHM about every millisecond. Latency is the time from
// painting a code to first seeing it.
//
//   glass_to_glass_bench [SECONDS] [--loss PERCENT] [--burst N]
//
// SECONDS defaults to 10, measured after 3 s of warm-up. --loss has the viewer drop
// that share of the video fragments it receives (VESKO_DROP), --burst in runs of N
// fragments at the same share (VESKO_DROP_BURST), as Wi-Fi loses them; the run then
// also prints the Nacks the viewer sent and the fragments the host resent, per second.
//
// Both X servers are private Xvfb instances; the host and viewer are child processes
// with their own data folder, ended when the run is over.
//
// The same run prints where the time goes: the host's and the viewer's own "stages"
// lines from their logs (copy, conversion, encode, sending; reassembly, decode,
// present), the PSNR of the viewer's last picture against the host's screen once the
// painter stops, and the machine's steal time and load, since the machine is shared.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <fmt/format.h>

#include "bench/bench_support.h"
#include "core/base/clock.h"
#include "platform/presenter_rules.h"
#include "platform/testing/screenshots.h"
#include "platform/testing/test_servers.h"

extern char** environ;

using namespace vesko;

namespace {

constexpr int kBits = 40;   // 32 bits of paint time (us), 8 of check value
constexpr int kBlock = 24;  // pixels per bit, square
constexpr uint32_t kStreamWidth = 1920;
constexpr uint32_t kStreamHeight = 1080;

uint8_t check_of(uint32_t value) {
    return static_cast<uint8_t>((value ^ (value >> 8) ^ (value >> 16) ^ (value >> 24) ^ 0x5A) & 0xFF);
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    for (const auto& e : extra_env) {
        const std::string key = e.substr(0, e.find('=') + 1);
        std::erase_if(env_text, [&](const std::string& s) { return s.rfind(key, 0) == 0; });
        env_text.push_back(e);
    }
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
}

// Paints the code of its paint time and a moving block, 60 times a second.
void paint(const std::string& display, const std::atomic<bool>& stop) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, screen->root, 0, nullptr);
    auto fill = [&](uint32_t colour, int16_t x, int16_t y, uint16_t w, uint16_t h) {
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
        const xcb_rectangle_t r{x, y, w, h};
        xcb_poly_fill_rectangle(c, screen->root, gc, 1, &r);
    };
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t frame = 0; !stop; ++frame) {
        fill(0x202830, 0, kBlock, 1920, 1080 - kBlock);
        fill(0xE0A040, static_cast<int16_t>((frame * 12) % 1700), static_cast<int16_t>(200 + (frame * 5) % 600), 220,
             160);
        const auto value = static_cast<uint32_t>(now_micros());
        const uint64_t code = uint64_t{value} << 8 | check_of(value);
        for (int bit = 0; bit < kBits; ++bit) {
            const bool one = (code >> (kBits - 1 - bit)) & 1;
            fill(one ? 0xFFFFFF : 0x000000, static_cast<int16_t>(bit * kBlock), 0, kBlock, kBlock);
        }
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // painted before the next step
        std::this_thread::sleep_until(start + std::chrono::microseconds(16'667) * (frame + 1));
    }
    xcb_disconnect(c);
}

std::optional<xcb_window_t> find_by_class(xcb_connection_t* c, xcb_window_t window, const std::string& name) {
    auto* prop =
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64), nullptr);
    if (prop != nullptr) {
        const std::string value(static_cast<const char*>(xcb_get_property_value(prop)),
                                static_cast<size_t>(xcb_get_property_value_length(prop)));
        free(prop);
        if (value.find(name) != std::string::npos) return window;
    }
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
    if (tree == nullptr) return std::nullopt;
    std::optional<xcb_window_t> found;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i)
        found = find_by_class(c, children[i], name);
    free(tree);
    return found;
}

// A figure "<label> N.NN ms" out of a stages line; -1 when absent.
double figure(const std::string& line, const std::string& label) {
    const size_t at = line.find(label + " ");
    if (at == std::string::npos) return -1;
    return std::atof(line.c_str() + at + label.size() + 1);
}

xcb_window_t root_of(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_disconnect(c);
    return root;
}

// The PSNR over R, G and B of the picture at (left, top) of shown against the host's screen.
double psnr(const testing::WindowPixels& host, const testing::WindowPixels& shown, uint32_t left, uint32_t top) {
    double error = 0;
    uint64_t count = 0;
    for (uint32_t y = 0; y < host.height && top + y < shown.height; ++y) {
        for (uint32_t x = 0; x < host.width && left + x < shown.width; ++x) {
            const auto a = host.at(x, y);
            const auto b = shown.at(left + x, top + y);
            error += (a.r - b.r) * (a.r - b.r) + (a.g - b.g) * (a.g - b.g) + (a.b - b.b) * (a.b - b.b);
            count += 3;
        }
    }
    if (count == 0) return 0;
    const double mse = std::max(error / static_cast<double>(count), 1e-6);
    return 10 * std::log10(255.0 * 255.0 / mse);
}

struct Options {
    int seconds = 10;
    std::string loss_percent;  // empty: no loss simulation
    std::string burst;
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--loss" || arg == "--burst") && i + 1 < argc) {
            (arg == "--loss" ? options.loss_percent : options.burst) = argv[++i];
        } else if (!arg.empty() && arg[0] != '-') {
            options.seconds = std::max(1, std::atoi(arg.c_str()));
        } else {
            return std::nullopt;
        }
    }
    return options;
}

// The number after "<label> " in a line; -1 when absent.
double count_after(const std::string& line, const std::string& label) {
    const size_t at = line.find(label + " ");
    if (at == std::string::npos) return -1;
    return std::atof(line.c_str() + at + label.size() + 1);
}

// The number just before " <label>" in a line; -1 when absent.
double count_before(const std::string& line, const std::string& label) {
    const size_t at = line.find(" " + label);
    if (at == std::string::npos) return -1;
    size_t start = at;
    while (start > 0 && line[start - 1] != ' ') --start;
    return std::atof(line.c_str() + start);
}

// Counts summed over every line of a log that holds marker, and how many lines did.
struct LineSums {
    std::vector<double> sums;
    int lines = 0;
};

LineSums sum_lines(const std::filesystem::path& folder, const std::string& name, const std::string& marker,
                   const std::vector<std::function<double(const std::string&)>>& counts) {
    LineSums out;
    out.sums.assign(counts.size(), 0.0);
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec)) {
        if (entry.path().filename() != name) continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            const size_t at = line.find(marker);
            if (at == std::string::npos) continue;
            const std::string rest = line.substr(at + marker.size());
            for (size_t i = 0; i < counts.size(); ++i) out.sums[i] += std::max(counts[i](rest), 0.0);
            ++out.lines;
        }
    }
    return out;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        fmt::print(stderr, "usage: glass_to_glass_bench [SECONDS] [--loss PERCENT] [--burst N]\n");
        return 2;
    }
    const int seconds = options->seconds;
    auto screen_a = testing::XvfbServer::start(1920, 1080);
    auto screen_b = testing::XvfbServer::start(2560, 1440);
    if (!screen_a || !screen_b) {
        fmt::print(stderr, "Xvfb did not start\n");
        return 1;
    }
    const auto vesko = bench::vesko_executable().string();
    const auto data = std::filesystem::temp_directory_path() / fmt::format("vesko-g2g-{}", getpid());
    std::filesystem::create_directories(data);
    const std::string port = std::to_string(41000 + getpid() % 2000 * 4);
    std::atomic<bool> stop_painter{false};
    std::thread painter(paint, screen_a->display(), std::cref(stop_painter));
    const std::vector<std::string> common_env = {"APPDATA=" + data.string(), "HOME=" + data.string(),
                                                 "XDG_CONFIG_HOME=" + data.string(), "QT_QPA_PLATFORM=xcb"};
    auto env_for = [&](const std::string& display) {
        auto env = common_env;
        env.push_back("DISPLAY=" + display);
        return env;
    };
    const pid_t host = spawn({vesko, "--host", "--password", "g2g", "--port", port}, env_for(screen_a->display()));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto viewer_env = env_for(screen_b->display());
    if (!options->loss_percent.empty()) viewer_env.push_back("VESKO_DROP=" + options->loss_percent);
    if (!options->burst.empty()) viewer_env.push_back("VESKO_DROP_BURST=" + options->burst);
    const pid_t viewer = spawn({vesko, "127.0.0.1", "--port", port, "--password", "g2g", "--codec", "h264", "--bitrate",
                                "25000", "--fps", "60", "--res", "1080p", "--no-audio", "--no-clipboard"},
                               viewer_env);
    auto finish = [&](int code) {
        for (pid_t pid : {viewer, host}) {
            if (pid > 0) kill(pid, SIGTERM);
        }
        for (pid_t pid : {viewer, host}) {
            if (pid > 0) waitpid(pid, nullptr, 0);
        }
        stop_painter = true;
        if (painter.joinable()) painter.join();
        std::error_code ec;
        std::filesystem::remove_all(data, ec);
        return code;
    };
    if (host <= 0 || viewer <= 0) return finish(1);

    xcb_connection_t* c = xcb_connect(screen_b->display().c_str(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    std::optional<xcb_window_t> video;
    for (int i = 0; i < 200 && !video; ++i) {
        video = find_by_class(c, screen->root, "vesko.video");
        if (!video) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!video) {
        fmt::print(stderr, "no vesko.video window on screen B\n");
        return finish(1);
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));  // warm-up: first keyframe, window settled
    auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, *video), nullptr);
    const PictureRect rect = dest_rect({geometry->width, geometry->height}, kStreamWidth, kStreamHeight);
    free(geometry);
    const uint16_t code_width = kBits * kBlock;
    const size_t bytes = size_t{code_width} * kBlock * 4;
    const int fd = memfd_create("vesko-g2g", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) return finish(1);
    auto* pixels = static_cast<uint8_t*>(mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0));
    const xcb_shm_seg_t segment = xcb_generate_id(c);
    xcb_shm_attach_fd(c, segment, dup(fd), 0);  // the server writes the images into it

    std::vector<double> latencies_ms;
    uint32_t last_code = 0;
    uint64_t samples = 0, shown = 0;
    const uint64_t host_cpu0 = bench::process_cpu_ticks(host), viewer_cpu0 = bench::process_cpu_ticks(viewer);
    const bench::CpuTicks machine0 = bench::machine_ticks();
    const uint64_t start = now_micros();
    const uint64_t end = start + static_cast<uint64_t>(seconds) * 1'000'000;
    // One sample per millisecond on a fixed schedule; a late sample does not push the
    // later ones back.
    auto next = std::chrono::steady_clock::now();
    while (now_micros() < end) {
        const uint64_t sample_at = now_micros();
        free(xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, *video, static_cast<int16_t>(rect.left), static_cast<int16_t>(rect.top), code_width,
                              kBlock, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0),
            nullptr));
        ++samples;
        uint64_t code = 0;
        for (int bit = 0; bit < kBits; ++bit) {
            const uint8_t* p = pixels + (size_t{kBlock / 2} * code_width + size_t(bit * kBlock + kBlock / 2)) * 4;
            code = code << 1 | ((p[0] + p[1] + p[2]) > 3 * 128 ? 1 : 0);
        }
        const auto value = static_cast<uint32_t>(code >> 8);
        if (check_of(value) == (code & 0xFF) && value != last_code) {
            last_code = value;
            ++shown;
            const auto age = static_cast<int32_t>(static_cast<uint32_t>(sample_at) - value);
            if (age >= 0) latencies_ms.push_back(age / 1000.0);
        }
        next += std::chrono::microseconds(1000);
        const auto now = std::chrono::steady_clock::now();
        if (next < now) next = now;
        std::this_thread::sleep_until(next);
    }
    const double wall_s = static_cast<double>(now_micros() - start) / 1e6;
    const bench::CpuTicks machine1 = bench::machine_ticks();
    const double tick = bench::clock_ticks_per_second();
    const double host_cores = static_cast<double>(bench::process_cpu_ticks(host) - host_cpu0) / tick / wall_s;
    const double viewer_cores = static_cast<double>(bench::process_cpu_ticks(viewer) - viewer_cpu0) / tick / wall_s;
    const double steal_percent = bench::steal_percent(machine0, machine1);
    const double load = bench::load_average();
    // Read while the painter still paints: the lines written after it stops would cover idle time.
    const std::string statistics = bench::last_line_with(data, "host.log", "1920x1080 capture ");
    const std::string host_stages = bench::last_line_with(data, "host.log", "stages: ");
    const std::string viewer_stages = bench::last_line_with(data, "client.log", "video stages: ");
    // Every loss line of the viewer's and every statistics line of the host's so far,
    // warm-up included: the losses are rare enough that the last few seconds alone
    // say little. The viewer writes a line only for seconds in which it did anything.
    const LineSums viewer_loss = sum_lines(data, "client.log", "udp-rx loss recovery over ",
                                           {[](const std::string& l) { return std::atof(l.c_str()); },
                                            [](const std::string& l) { return count_before(l, "Nacks"); },
                                            [](const std::string& l) { return count_before(l, "fragments and"); },
                                            [](const std::string& l) { return count_before(l, "whole frames"); },
                                            [](const std::string& l) { return count_before(l, "fragments dropped"); }});
    const LineSums host_resends = sum_lines(data, "host.log", "1920x1080 capture ",
                                            {[](const std::string& l) { return count_after(l, "retx"); },
                                             [](const std::string& l) { return count_after(l, "(dup"); }});

    // The painter stops; its last picture reaches the viewer within a few frames, and
    // nothing changes after it.
    stop_painter = true;
    painter.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    double picture_psnr = 0;
    if (auto host_screen = testing::read_window(screen_a->display(), root_of(screen_a->display()))) {
        if (auto picture = testing::read_window(screen_b->display(), *video)) {
            picture_psnr = psnr(*host_screen, *picture, rect.left, rect.top);
        }
    }
    if (std::getenv("VESKO_G2G_SCREENSHOT") != nullptr) {
        if (auto shot = testing::read_window(screen_b->display(), *video)) {
            (void)testing::save_png(std::getenv("VESKO_G2G_SCREENSHOT"), *shot);
            fmt::print("  video window {}x{}, picture at ({}, {})\n", shot->width, shot->height, rect.left, rect.top);
        }
    }
    fmt::print("glass_to_glass_bench: H.264, 25 Mbit/s, 60 fps, 1920x1080 shown 1:1 on 2560x1440 (Xvfb, no GPU)\n");
    fmt::print(
        "  machine: steal {:.1f} % of CPU time, load average {:.1f} on {} processors; sampler {:.0f} samples/s\n",
        steal_percent, load, std::thread::hardware_concurrency(), static_cast<double>(samples) / wall_s);
    fmt::print(
        "  latency p50 {:6.2f} ms   p95 {:6.2f} ms   p99 {:6.2f} ms   ({} codes seen)   goal: p50 <= 11 ms, "
        "p95 <= 16 ms\n",
        percentile(latencies_ms, 0.5), percentile(latencies_ms, 0.95), percentile(latencies_ms, 0.99),
        latencies_ms.size());
    fmt::print("  shown {:5.1f} fps                                          goal: 60 fps\n",
               static_cast<double>(shown) / wall_s);
    fmt::print("  CPU host {:4.2f} + viewer {:4.2f} = {:4.2f} cores             goal: <= 1.5 cores\n", host_cores,
               viewer_cores, host_cores + viewer_cores);
    const size_t send_at = statistics.find("| send ");
    const double mbits = send_at == std::string::npos ? -1 : std::atof(statistics.c_str() + send_at + 7);
    fmt::print("  bitrate {:5.1f} Mbit/s                                     goal: <= 25 Mbit/s\n", mbits);
    {
        const double viewer_span = viewer_loss.sums[0];
        const double host_span = 5.0 * host_resends.lines;  // the host writes its line every 5 s
        const auto per_second = [](double count, double over) { return over <= 0 ? 0.0 : count / over; };
        const std::string setting = options->loss_percent.empty() ? std::string("none")
                                    : options->burst.empty()
                                        ? options->loss_percent + " % random"
                                        : options->loss_percent + " % in bursts of " + options->burst;
        fmt::print(
            "  loss {}: dropped {:.1f}/s, Nacks {:.2f}/s naming {:.2f} fragments/s + {:.2f} whole frames/s, "
            "resends {:.2f}/s (held back {:.2f}/s)\n",
            setting, per_second(viewer_loss.sums[4], viewer_span), per_second(viewer_loss.sums[1], viewer_span),
            per_second(viewer_loss.sums[2], viewer_span), per_second(viewer_loss.sums[3], viewer_span),
            per_second(host_resends.sums[0], host_span), per_second(host_resends.sums[1], host_span));
    }
    fmt::print("  PSNR of the last picture against the host's screen {:5.2f} dB   goal: >= 35 dB\n", picture_psnr);
    // The stage lines are the programs' own means over their last 5 s.
    fmt::print("  stages (means over the programs' last 5 s; goals: the stage budgets that add up to 11 ms):\n");
    fmt::print("    change seen -> copy (deadline)    {:5.2f} ms   goal <= 1.0\n", figure(host_stages, "due"));
    fmt::print("    capture (desktop copy)            {:5.2f} ms   goal <= 1.0\n", figure(host_stages, "copy"));
    fmt::print("    conversion BGRA -> NV12           {:5.2f} ms   goal <= 1.2\n", figure(host_stages, "convert"));
    fmt::print("    encode                            {:5.2f} ms   goal <= 5.0\n", figure(host_stages, "encode"));
    fmt::print("    packetize + send (all fragments)  {:5.2f} ms   goal <= 0.5\n", figure(host_stages, ", send"));
    fmt::print("    host: copy start -> send start    {:5.2f} ms\n", figure(host_stages, "capture→send"));
    fmt::print("    viewer: copy start -> 1st fragment {:5.2f} ms  (host stages, hand-offs and loopback)\n",
               figure(viewer_stages, "capture→first fragment"));
    fmt::print("    receive + reassemble              {:5.2f} ms   goal <= 0.5\n", figure(viewer_stages, "reassemble"));
    fmt::print("    waiting for the render thread     {:5.2f} ms   goal <= 0.3\n", figure(viewer_stages, "queue"));
    fmt::print("    decode                            {:5.2f} ms   goal <= 2.0\n", figure(viewer_stages, "decode"));
    fmt::print("    present                           {:5.2f} ms   goal <= 2.0\n", figure(viewer_stages, "present"));
    fmt::print(
        "    copy start -> presented           {:5.2f} ms   (the rest of glass-to-glass: painting to the copy, "
        "and the X server showing it)\n",
        figure(viewer_stages, "capture→shown"));
    fmt::print("  host:   {}\n  host:   {}\n  viewer: {}\n", statistics, host_stages, viewer_stages);
    if (host_stages.empty() || viewer_stages.empty()) {
        fmt::print("    (no stages line from the {}; runs of 10 s or more have one)\n",
                   host_stages.empty() ? "host" : "viewer");
    }
    xcb_shm_detach(c, segment);
    xcb_disconnect(c);
    return finish(0);
}
