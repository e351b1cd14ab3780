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

namespace {

// What the arguments say, before the saved host and the range checks have their say.
struct GivenOptions {
    Settings settings;
    uint16_t port = kDefaultControlPort;
    std::optional<std::string> host, password;
    std::optional<uint32_t> bitrate, display;
    std::optional<uint16_t> width, height;
    bool headless = false;
    HeadlessOptions headless_options;
};

// What the walk answers for one argument: nothing to go on with the next one, or the
// command line's outcome (--discover, --help, an error) without looking further.
using Answer = std::optional<ViewerCommand>;

// Sets the option that takes no value; false when a is not one of them.
bool set_flag(std::string_view a, GivenOptions& given) {
    Settings& settings = given.settings;
    if (a == "--no-audio") {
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
        given.headless = true;
    } else {
        return false;
    }
    return true;
}

// One pass over the arguments in order; an option's value is the argument after it, and a
// later value of an option replaces an earlier one.
class OptionWalk {
public:
    OptionWalk(const std::vector<std::string>& args, GivenOptions& given) : args_(args), given_(given) {}

    Answer walk() {
        for (; i_ < args_.size(); ++i_) {
            if (Answer answer = take(args_[i_])) return answer;
        }
        return std::nullopt;
    }

private:
    Answer take(const std::string& a) {
        if (set_flag(a, given_)) return std::nullopt;
        if (a == "--port") return take_port(a);
        if (a == "--password") return take_text(a, given_.password);
        if (a == "--res") return take_resolution(a);
        if (a == "--width") return take_number(a, given_.width);
        if (a == "--height") return take_number(a, given_.height);
        if (a == "--fps") return take_number(a, given_.settings.fps);
        if (a == "--bitrate") return take_number(a, given_.bitrate);
        if (a == "--codec") return take_codec(a);
        if (a == "--display") return take_number(a, given_.display);
        if (a == "--dump") return take_text(a, given_.headless_options.dump);
        if (a == "--seconds") return take_number(a, given_.headless_options.seconds);
        if (a == "--discover") return ListHosts{given_.port};
        if (a == "-h" || a == "--help") return PrintUsage{};
        if (a.starts_with("-")) return CommandLineError{fmt::format("unknown option {}\n\n{}", a, kUsageText)};
        if (given_.host) return CommandLineError{"more than one host given"};
        given_.host = a;
        return std::nullopt;
    }

    Result<std::string> value(const std::string& option) {
        if (i_ + 1 >= args_.size()) return fail(fmt::format("{} needs a value", option));
        return args_[++i_];
    }

    Answer take_text(const std::string& option, std::optional<std::string>& out) {
        auto v = value(option);
        if (!v) return CommandLineError{v.error().full()};
        out = std::move(*v);
        return std::nullopt;
    }

    template <class T>
    Answer take_number(const std::string& option, T& out) {
        auto v = value(option);
        if (!v) return CommandLineError{v.error().full()};
        auto parsed = parse_option_number<T>(option, *v);
        if (!parsed) return CommandLineError{parsed.error().full()};
        out = *parsed;
        return std::nullopt;
    }
    template <class T>
    Answer take_number(const std::string& option, std::optional<T>& out) {
        T number = 0;
        if (Answer error = take_number(option, number)) return error;
        out = number;
        return std::nullopt;
    }

    Answer take_port(const std::string& option) {
        auto v = value(option);
        if (!v) return CommandLineError{v.error().full()};
        auto parsed = parse_control_port(*v);
        if (!parsed) return CommandLineError{parsed.error().full()};
        given_.port = *parsed;
        return std::nullopt;
    }

    Answer take_resolution(const std::string& option) {
        auto v = value(option);
        if (!v) return CommandLineError{v.error().full()};
        const std::string word = ascii_lower(*v);
        auto r = resolution_from_word(word);
        if (!r) return CommandLineError{fmt::format("unknown resolution {}", word)};
        given_.settings.resolution = *r;
        return std::nullopt;
    }

    Answer take_codec(const std::string& option) {
        auto v = value(option);
        if (!v) return CommandLineError{v.error().full()};
        const std::string word = ascii_lower(*v);
        auto c = codec_from_word(word);
        if (!c) return CommandLineError{fmt::format("unknown codec {}", word)};
        given_.settings.codec = *c;
        return std::nullopt;
    }

    const std::vector<std::string>& args_;
    GivenOptions& given_;
    size_t i_ = 0;
};

// Without --password the launcher's saved password for the host is used.
std::optional<CommandLineError> settle_password(GivenOptions& given, const SavedHost* saved) {
    if (given.password) return std::nullopt;
    if (saved != nullptr && !saved->password.empty()) {
        given.password = saved->password;
        return std::nullopt;
    }
    if (saved != nullptr && saved->password_unreadable()) {
        return CommandLineError{
            fmt::format("--password is required (the saved password for {} could not be read)", *given.host)};
    }
    return CommandLineError{fmt::format("--password is required (no saved password for {})", *given.host)};
}

std::optional<CommandLineError> check_stream_ranges(const GivenOptions& given) {
    const auto& width = given.width;
    const auto& height = given.height;
    if (width.has_value() != height.has_value()) return CommandLineError{"--width and --height go together"};
    if (width && (*height < 240 || *width < 320)) return CommandLineError{"stream size out of range"};
    if (given.settings.fps == 0 || (given.bitrate && *given.bitrate < 500)) {
        return CommandLineError{"stream parameters out of range"};
    }
    return std::nullopt;
}

// Takes the password and the headless options out of given. The display falls back to the
// one saved for the host, then to the main display.
ViewerRun viewer_run(GivenOptions& given, const SavedHost* saved) {
    ViewerRun run;
    run.params.host = *given.host;
    run.params.port = given.port;
    run.params.password = std::move(*given.password);
    run.params.bitrate_override = given.bitrate;
    run.params.settings = given.settings;
    run.params.display_id = given.display ? *given.display : saved != nullptr ? saved->display_id : 0;
    if (given.width) run.params.exact_size = VideoSize{*given.width, *given.height};
    run.headless = given.headless;
    run.headless_options = std::move(given.headless_options);
    return run;
}

}  // namespace

ViewerCommand parse_viewer_command_line(const std::vector<std::string>& args, const Config& config) {
    GivenOptions given;
    given.settings = config.settings;
    if (Answer answer = OptionWalk(args, given).walk()) return std::move(*answer);
    if (!given.host) return PrintUsage{};
    const SavedHost* saved = find_saved_host(config.hosts, *given.host, given.port);
    if (auto error = settle_password(given, saved)) return *error;
    if (auto error = check_stream_ranges(given)) return *error;
    return viewer_run(given, saved);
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
