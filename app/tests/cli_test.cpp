#include <array>
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "app/cli.h"
#include "core/protocol/discovery.h"

using namespace vesko;

namespace {

Config config_with_saved_host() {
    Config c;
    SavedHost h;
    h.addr = "10.0.0.5";
    h.port = 47800;
    h.password = "123456";
    h.display_id = 3;
    c.hosts.push_back(h);
    SavedHost unreadable;
    unreadable.addr = "10.0.0.6";
    unreadable.port = 47800;
    unreadable.unreadable_seal = "c2VhbA==";
    c.hosts.push_back(unreadable);
    return c;
}

std::string error_of(const ViewerCommand& c) {
    if (const auto* e = std::get_if<CommandLineError>(&c)) return e->text;
    return "<no error>";
}

}  // namespace

TEST(Cli, ErrorsAsTable) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"h", "--port"}, "--port needs a value"},
        {{"h", "--port", "70000"}, "--port must be 1 to 65533 (UDP uses the next two ports)"},
        {{"h", "--port", "99999999999999999999999"}, "--port must be 1 to 65533 (UDP uses the next two ports)"},
        {{"h", "--port", "0"}, "--port must be 1 to 65533 (UDP uses the next two ports)"},
        {{"h", "--port", "65534"}, "--port must be 1 to 65533 (UDP uses the next two ports)"},
        {{"h", "--port", "-1"}, "--port: invalid digit found in string"},
        {{"h", "--port", ""}, "--port: cannot parse integer from empty string"},
        {{"h", "--port", "+"}, "--port: invalid digit found in string"},
        {{"h", "--width", "70000"}, "--width: number too large to fit in target type"},
        {{"h", "--seconds", "x"}, "--seconds: invalid digit found in string"},
        {{"h", "--res", "8K"}, "unknown resolution 8k"},
        {{"h", "--codec", "VP9"}, "unknown codec vp9"},
        {{"a", "b"}, "more than one host given"},
        {{"1.2.3.4"}, "--password is required (no saved password for 1.2.3.4)"},
        {{"10.0.0.5", "--port", "47801"}, "--password is required (no saved password for 10.0.0.5)"},
        {{"10.0.0.6"}, "--password is required (the saved password for 10.0.0.6 could not be read)"},
        {{"h", "--password", "", "--width", "320"}, "--width and --height go together"},
        {{"h", "--password", "", "--width", "319", "--height", "240"}, "stream size out of range"},
        {{"h", "--password", "", "--width", "320", "--height", "239"}, "stream size out of range"},
        {{"h", "--password", "", "--bitrate", "499"}, "stream parameters out of range"},
        {{"h", "--password", "", "--fps", "0"}, "stream parameters out of range"},
        {{"--background", "--fullscreen"}, std::string("unknown option --background\n\n") + std::string(kUsageText)},
        {{"h", "--bogus", "-h"}, std::string("unknown option --bogus\n\n") + std::string(kUsageText)},
    };
    const Config config = config_with_saved_host();
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(parse_viewer_command_line(c.args, config)), c.error) << c.args.back();
    }
}

TEST(Cli, EveryOptionParses) {
    const std::vector<std::string> args = {"10.0.0.5",
                                           "--port",
                                           "+47800",
                                           "--res",
                                           "2160P",
                                           "--width",
                                           "320",
                                           "--height",
                                           "240",
                                           "--fps",
                                           "144",
                                           "--bitrate",
                                           "500",
                                           "--codec",
                                           "H265",
                                           "--display",
                                           "7",
                                           "--no-audio",
                                           "--no-clipboard",
                                           "--cursor-in-video",
                                           "--no-swap-ctrl-cmd",
                                           "--fullscreen",
                                           "--vsync",
                                           "--headless",
                                           "--dump",
                                           "out.h265",
                                           "--seconds",
                                           "3"};
    const auto command = parse_viewer_command_line(args, config_with_saved_host());
    ASSERT_TRUE(std::holds_alternative<ViewerRun>(command)) << error_of(command);
    const auto& run = std::get<ViewerRun>(command);
    const auto& p = run.params;
    EXPECT_EQ(p.host, "10.0.0.5");
    EXPECT_EQ(p.port, 47800);
    EXPECT_EQ(p.password, "123456");  // the saved one
    EXPECT_EQ(p.settings.resolution, Resolution::R2160);
    EXPECT_EQ(p.exact_size, (VideoSize{320, 240}));
    EXPECT_EQ(p.settings.fps, 144);
    EXPECT_EQ(p.bitrate_override, 500u);
    EXPECT_EQ(p.settings.codec, Codec::Hevc);
    EXPECT_EQ(p.display_id, 7u);
    EXPECT_FALSE(p.settings.audio);
    EXPECT_FALSE(p.settings.clipboard);
    EXPECT_TRUE(p.settings.cursor_in_video);
    EXPECT_FALSE(p.settings.swap_ctrl_cmd);
    EXPECT_TRUE(p.settings.fullscreen);
    EXPECT_TRUE(p.settings.vsync);
    EXPECT_TRUE(run.headless);
    EXPECT_EQ(run.headless_options.dump, "out.h265");
    EXPECT_EQ(run.headless_options.seconds, 3u);
}

TEST(Cli, DefaultsFromTheSavedHostAndLaterValuesWin) {
    const auto command = parse_viewer_command_line({"10.0.0.5", "--password", "", "--fps", "30", "--fps", "50"},
                                                   config_with_saved_host());
    ASSERT_TRUE(std::holds_alternative<ViewerRun>(command));
    const auto& p = std::get<ViewerRun>(command).params;
    EXPECT_EQ(p.password, "");  // an empty password given is used
    EXPECT_EQ(p.display_id, 3u);
    EXPECT_EQ(p.settings.fps, 50);
    EXPECT_FALSE(p.exact_size);
    EXPECT_FALSE(std::get<ViewerRun>(command).headless);
}

TEST(Cli, DiscoverUsesThePortGivenBeforeIt) {
    auto before = parse_viewer_command_line({"--port", "47801", "--discover", "--port", "1"}, {});
    ASSERT_TRUE(std::holds_alternative<ListHosts>(before));
    EXPECT_EQ(std::get<ListHosts>(before).port, 47801);
    auto after = parse_viewer_command_line({"--discover", "--port", "47801"}, {});
    EXPECT_EQ(std::get<ListHosts>(after).port, 47800);
    EXPECT_TRUE(std::holds_alternative<PrintUsage>(parse_viewer_command_line({"--fps", "30"}, {})));
    EXPECT_TRUE(std::holds_alternative<PrintUsage>(parse_viewer_command_line({"h", "-h", "--bogus"}, {})));
}

TEST(Cli, WordsAreCaseInsensitive) {
    EXPECT_EQ(resolution_from_word("4k"), Resolution::R2160);
    EXPECT_EQ(resolution_from_word("原生"), Resolution::Native);
    EXPECT_EQ(resolution_from_word("3k"), Resolution::R1800);
    EXPECT_EQ(codec_from_word("avc"), Codec::H264);
    auto c = parse_viewer_command_line({"h", "--password", "x", "--res", "4K"}, {});
    EXPECT_EQ(std::get<ViewerRun>(c).params.settings.resolution, Resolution::R2160);
}

// The usage text spells the default port out; it must be the one the parser uses.
TEST(Cli, UsageNamesTheDefaultPort) {
    EXPECT_NE(kUsageText.find("(default " + std::to_string(kDefaultControlPort) + ";"), std::string_view::npos);
}

TEST(Cli, PsnArgumentsAreDropped) {
    const char* argv[] = {"vesko", "-psn_0_123", "--host", "-psn_", "-psn", "x"};
    const auto args = program_arguments(6, const_cast<char**>(argv));
    EXPECT_EQ(args, (std::vector<std::string>{"--host", "-psn", "x"}));
}

TEST(Cli, HostListing) {
    DiscoveredDevice d;
    d.name = "书房";
    d.ip = 0xC0A80105;
    d.tcp_port = 47800;
    d.protocol_version = 2;
    d.displays = {{"DELL", 1, 3840, 2160, true}, {"LG", 2, 1920, 1080, false}};
    EXPECT_EQ(format_host_listing({d}),
              "192.168.1.5:47800  书房  (v2)\n"
              "    display 1  3840\u00D72160 main  DELL\n"
              "    display 2  1920\u00D71080  LG\n");
    EXPECT_EQ(format_host_listing({}), "no vesko hosts found\n");
}

// The executable itself: usage text byte for byte and exit codes.
namespace {

struct Ran {
    int code = -1;
    std::string out, err;
};

Ran run_vesko(const std::vector<std::string>& args) {
    const auto exe = std::filesystem::path(VESKO_EXE);
    char dir_templ[] = "/tmp/vesko-cli-XXXXXX";
    const std::string dir = mkdtemp(dir_templ);
    // No display: a fatal error then has nobody to show a message box to. Bounded, so a
    // mode that serves instead of failing cannot hold the test.
    std::string cmd = "timeout -k 5 60 env -u DISPLAY -u WAYLAND_DISPLAY APPDATA=" + dir + " " + exe.string();
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " >" + dir + "/out 2>" + dir + "/err </dev/null";
    Ran r;
    const int status = std::system(cmd.c_str());
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    auto slurp = [](const std::string& path) {
        std::string s;
        if (FILE* f = std::fopen(path.c_str(), "rb")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
            std::fclose(f);
        }
        return s;
    };
    r.out = slurp(dir + "/out");
    r.err = slurp(dir + "/err");
    std::filesystem::remove_all(dir);
    return r;
}

}  // namespace

// Written out here once more, so that a change to the text shows as a failure.
TEST(Cli, UsageTextByteForByte) {
    const std::string_view expected =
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
    EXPECT_EQ(kUsageText, expected);
}

TEST(CliProcess, UsageAndExitCodes) {
    for (const char* help : {"-h", "--help"}) {
        const Ran r = run_vesko({help});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, kUsageText);
    }
    EXPECT_EQ(std::count(kUsageText.begin(), kUsageText.end(), '\n'), 35);

    const Ran no_host = run_vesko({"--fps", "30"});
    EXPECT_EQ(no_host.code, 0);
    EXPECT_EQ(no_host.out, kUsageText);

    const Ran bad = run_vesko({"1.2.3.4", "--port", "x"});
    EXPECT_EQ(bad.code, 2);
    EXPECT_EQ(bad.err, "error: --port: invalid digit found in string\n");
    EXPECT_TRUE(bad.out.empty());

    const Ran unknown = run_vesko({"-psn_0_4242", "1.2.3.4", "--bogus"});
    EXPECT_EQ(unknown.code, 2);
    EXPECT_EQ(unknown.err, "error: unknown option --bogus\n\n" + std::string(kUsageText) + "\n");

    const Ran psn_help = run_vesko({"-psn_0_4242", "--help"});
    EXPECT_EQ(psn_help.code, 0);
    EXPECT_EQ(psn_help.out, kUsageText);

    // Fatal errors: exit code 1, and without a display nothing waits for a message box.
    const Ran host_alone = run_vesko({"--host"});
    EXPECT_EQ(host_alone.code, 1);
    EXPECT_EQ(host_alone.err, "error: --host needs --password\n");
    // A host with nothing to capture does not serve.
    const Ran host_without_display = run_vesko({"--host", "--password", "123456", "--port", "47990"});
    EXPECT_EQ(host_without_display.code, 1);
    EXPECT_EQ(host_without_display.err, "error: no display could be opened: DISPLAY is not set\n");
    // The desktop application needs a display where the build has one, and is missing where not.
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--background"},
                             std::vector<std::string>{"10.0.0.9", "--password", "pw"}}) {
        const Ran window = run_vesko(args);
        EXPECT_EQ(window.code, 1);
        EXPECT_TRUE(window.err == "error: no X display: DISPLAY is not set\n" ||
                    window.err == "error: the desktop application is not available in this build\n")
            << window.err;
    }
}
