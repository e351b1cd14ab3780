#include "app/cli.h"

#include <fmt/format.h>

#include "core/base/parse.h"
#include "core/base/socket.h"
#include "core/protocol/discovery.h"

namespace vesko {

const std::string_view kUsageText =
    "usage: vesko                      open the main window\n"
    "       vesko --background         start in the tray / menu bar only\n"
    "       vesko <host-ip> [options]  open it and connect right away\n"
    "\n"
    "  --port N            control port on the host (default 47800; UDP uses N+1)\n"
    "  --password PW       host password (default: the one saved by the launcher)\n"
    "  --res R             native | 4k | 1944p | 1800p | 2k | 1080p | 720p  (default: launcher setting)\n"
    "  --width W --height H\n"
    "                      exact stream size (the host keeps the aspect ratio, never upscales)\n"
    "  --fps N             frame rate cap\n"
    "  --bitrate KBPS      video bitrate (default: from the quality preset)\n"
    "  --codec auto|h264|hevc\n"
    "  --display ID        host display id (default: main display)\n"
    "  --no-audio          don't stream the Mac's sound\n"
    "  --no-clipboard      don't sync the clipboard\n"
    "  --cursor-in-video   draw the Mac cursor into the video instead of locally\n"
    "  --no-swap-ctrl-cmd  send Ctrl as Control (default: Ctrl<->Win swapped so\n"
    "                      Ctrl+C/V on Windows is Cmd+C/V on the Mac)\n"
    "  --fullscreen        start in borderless fullscreen\n"
    "  --vsync             wait for vblank when presenting\n"
    "  --headless          receive and print stats only (no window)\n"
    "  --dump FILE         with --headless: write the elementary stream to FILE\n"
    "  --seconds N         with --headless: exit after N seconds\n"
    "  --discover          list vesko hosts on the LAN and exit\n"
    "\n"
    "       vesko --host --password PW [--port N]\n"
    "                      share this PC's screen (Linux host)\n"
    "       vesko --host-probe\n"
    "                      list displays and hardware encoders, then exit\n"
    "       vesko --decode-test FILE.h265 [--drop N,N...]\n"
    "                      decode an HEVC file with Media Foundation and with the built-in\n"
    "                      D3D11VA decoder, compare the pictures and the decode times\n"
    "\n"
    "hotkeys in the viewer (Linux): Ctrl+Alt+Shift + F fullscreen, G game mode,\n"
    "  O menu, T toolbar, S stats, M minimize, Q disconnect\n";

namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

std::vector<std::string> program_arguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a.starts_with("-psn_")) continue;
        args.emplace_back(a);
    }
    return args;
}

Result<uint16_t> parse_control_port(std::string_view text) {
    auto port = parse_unsigned<uint64_t>(text);
    if (!port && port.error().message() != kParseTooLarge) return fail(std::move(port.error()).context("--port"));
    if (!port || *port == 0 || *port > kMaxControlPort) {
        return fail(fmt::format("--port must be 1 to {} (UDP uses the next two ports)", kMaxControlPort));
    }
    return static_cast<uint16_t>(*port);
}

std::optional<Resolution> resolution_from_word(std::string_view w) {
    if (w == "native" || w == "原生") return Resolution::Native;
    if (w == "4k" || w == "2160p" || w == "2160") return Resolution::R2160;
    if (w == "1944p" || w == "1944") return Resolution::R1944;
    if (w == "3k" || w == "1800p" || w == "1800") return Resolution::R1800;
    if (w == "2k" || w == "1440p" || w == "1440") return Resolution::R1440;
    if (w == "1080p" || w == "1080") return Resolution::R1080;
    if (w == "720p" || w == "720") return Resolution::R720;
    return std::nullopt;
}

std::optional<Codec> codec_from_word(std::string_view w) {
    if (w == "auto") return Codec::Auto;
    if (w == "h264" || w == "avc") return Codec::H264;
    if (w == "hevc" || w == "h265") return Codec::Hevc;
    return std::nullopt;
}

ViewerCommand parse_viewer_command_line(const std::vector<std::string>& args, const Config& config) {
    Settings settings = config.settings;
    uint16_t port = kDefaultControlPort;
    std::optional<std::string> host, password;
    std::optional<uint32_t> bitrate, display;
    std::optional<uint16_t> width, height;
    bool headless = false;
    HeadlessOptions options;

    size_t i = 0;
    std::optional<CommandLineError> error;
    auto value = [&](const std::string& option) -> std::optional<std::string> {
        if (i + 1 >= args.size()) {
            error = CommandLineError{fmt::format("{} needs a value", option)};
            return std::nullopt;
        }
        return args[++i];
    };
    auto number = [&]<class T>(const std::string& option, T& out) {
        auto text = value(option);
        if (!text) return false;
        auto parsed = parse_option_number<T>(option, *text);
        if (!parsed) {
            error = CommandLineError{parsed.error().full()};
            return false;
        }
        out = *parsed;
        return true;
    };

    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--port") {
            auto v = value(a);
            if (!v) return *error;
            auto parsed = parse_control_port(*v);
            if (!parsed) return CommandLineError{parsed.error().full()};
            port = *parsed;
        } else if (a == "--password") {
            auto v = value(a);
            if (!v) return *error;
            password = std::move(*v);
        } else if (a == "--res") {
            auto v = value(a);
            if (!v) return *error;
            const std::string word = ascii_lower(*v);
            auto r = resolution_from_word(word);
            if (!r) return CommandLineError{fmt::format("unknown resolution {}", word)};
            settings.resolution = *r;
        } else if (a == "--width") {
            uint16_t w = 0;
            if (!number(a, w)) return *error;
            width = w;
        } else if (a == "--height") {
            uint16_t h = 0;
            if (!number(a, h)) return *error;
            height = h;
        } else if (a == "--fps") {
            uint16_t fps = 0;
            if (!number(a, fps)) return *error;
            settings.fps = fps;
        } else if (a == "--bitrate") {
            uint32_t kbps = 0;
            if (!number(a, kbps)) return *error;
            bitrate = kbps;
        } else if (a == "--codec") {
            auto v = value(a);
            if (!v) return *error;
            const std::string word = ascii_lower(*v);
            auto c = codec_from_word(word);
            if (!c) return CommandLineError{fmt::format("unknown codec {}", word)};
            settings.codec = *c;
        } else if (a == "--display") {
            uint32_t id = 0;
            if (!number(a, id)) return *error;
            display = id;
        } else if (a == "--no-audio") {
            settings.audio = false;
        } else if (a == "--no-clipboard") {
            settings.clipboard = false;
        } else if (a == "--cursor-in-video") {
            settings.cursor_in_video = true;
        } else if (a == "--no-swap-ctrl-cmd") {
            settings.swap_ctrl_cmd = false;
        } else if (a == "--fullscreen") {
            settings.fullscreen = true;
        } else if (a == "--vsync") {
            settings.vsync = true;
        } else if (a == "--headless") {
            headless = true;
        } else if (a == "--dump") {
            auto v = value(a);
            if (!v) return *error;
            options.dump = std::move(*v);
        } else if (a == "--seconds") {
            uint64_t s = 0;
            if (!number(a, s)) return *error;
            options.seconds = s;
        } else if (a == "--discover") {
            return ListHosts{port};
        } else if (a == "-h" || a == "--help") {
            return PrintUsage{};
        } else if (a.starts_with("-")) {
            return CommandLineError{fmt::format("unknown option {}\n\n{}", a, kUsageText)};
        } else {
            if (host) return CommandLineError{"more than one host given"};
            host = a;
        }
    }

    if (!host) return PrintUsage{};
    const SavedHost* saved = find_saved_host(config.hosts, *host, port);
    if (!password) {
        if (saved != nullptr && !saved->password.empty()) {
            password = saved->password;
        } else if (saved != nullptr && saved->password_unreadable()) {
            return CommandLineError{
                fmt::format("--password is required (the saved password for {} could not be read)", *host)};
        } else {
            return CommandLineError{fmt::format("--password is required (no saved password for {})", *host)};
        }
    }
    if (width.has_value() != height.has_value()) return CommandLineError{"--width and --height go together"};
    if (width && (*height < 240 || *width < 320)) return CommandLineError{"stream size out of range"};
    if (settings.fps == 0 || (bitrate && *bitrate < 500)) return CommandLineError{"stream parameters out of range"};

    ViewerRun run;
    run.params.host = *host;
    run.params.port = port;
    run.params.password = std::move(*password);
    run.params.bitrate_override = bitrate;
    run.params.settings = settings;
    run.params.display_id = display ? *display : saved != nullptr ? saved->display_id : 0;
    if (width) run.params.exact_size = VideoSize{*width, *height};
    run.headless = headless;
    run.headless_options = std::move(options);
    return run;
}

std::string format_host_listing(const std::vector<DiscoveredDevice>& devices) {
    if (devices.empty()) return "no vesko hosts found\n";
    std::string out;
    for (const auto& d : devices) {
        out += fmt::format("{}:{}  {}  (v{})\n", ipv4_text(d.ip), d.tcp_port, d.name, d.protocol_version);
        for (const auto& display : d.displays) {
            out += fmt::format("    display {}  {}\u00D7{}{}  {}\n", display.id, display.width, display.height,
                               display.primary ? " main" : "", display.name);
        }
    }
    return out;
}

}  // namespace vesko
