// The host diagnostic modes: argument rules and round sizes as tables; the probe and the
// soak test on fake displays, captures and encoders (what they log, how failures become
// lines); and the built executable under a private Xvfb display.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/parse.h"
#include "host/diagnostics.h"
#include "host/displays.h"
#include "platform/fake/fake_capture.h"
#include "platform/fake/fake_codec_library.h"
#include "platform/fake/fake_encoder.h"
#include "platform/testing/test_servers.h"
#include "platform/testing/x11_test_desktop.h"

using namespace vesko;

namespace {

namespace fs = std::filesystem;

// A private data folder for one test, named in APPDATA so the log files land there.
class TempDataDir {
public:
    TempDataDir() {
        char templ[] = "/tmp/vesko-diag-XXXXXX";
        const char* made = mkdtemp(templ);
        EXPECT_NE(made, nullptr);
        path_ = made != nullptr ? made : "/tmp";
    }
    ~TempDataDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The messages of a process log, without their time stamps.
std::vector<std::string> log_messages(const std::string& text) {
    std::vector<std::string> messages;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t end = line.find("] ");
        messages.push_back(line.rfind('[', 0) == 0 && end != std::string::npos ? line.substr(end + 2) : line);
    }
    return messages;
}

std::vector<std::string> starting_with(const std::vector<std::string>& messages, std::string_view prefix) {
    std::vector<std::string> found;
    for (const auto& m : messages) {
        if (m.starts_with(prefix)) found.push_back(m);
    }
    return found;
}

// The round lines of a switch test without the extra line a slow capture close adds
// ("round {}: capture closed in {} ms"), which a busy machine may produce in any round.
std::vector<std::string> round_lines(const std::vector<std::string>& messages) {
    std::vector<std::string> rounds;
    for (const auto& line : starting_with(messages, "round ")) {
        if (line.find(": capture closed in ") == std::string::npos) rounds.push_back(line);
    }
    return rounds;
}

bool contains(const std::vector<std::string>& messages, std::string_view message) {
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

// A candidate that opens a fresh fake transform on each activation, up to a limit.
class RepeatableCandidate final : public EncoderEnumerator, public EncoderCandidate {
public:
    RepeatableCandidate(std::string name, std::string vendor, int activations_allowed = 1'000'000)
        : name_(std::move(name)), vendor_(std::move(vendor)), left_(activations_allowed) {}

    std::vector<std::shared_ptr<EncoderCandidate>> find(VideoCodec) override {
        return {std::shared_ptr<EncoderCandidate>(std::shared_ptr<void>(), this)};
    }
    std::string friendly_name() const override { return name_; }
    std::string hardware_vendor_id() const override { return vendor_; }
    bool hardware() const override { return true; }
    Result<std::shared_ptr<EncoderTransform>> activate() override {
        std::lock_guard lock(mutex_);
        if (left_ <= 0) return fail("fake encoder worn out");
        --left_;
        return std::shared_ptr<EncoderTransform>(std::make_shared<vesko::testing::FakeEncoderTransform>());
    }

private:
    std::string name_;
    std::string vendor_;
    std::mutex mutex_;  // guards left_
    int left_;
};

HostDisplay fake_display(uint32_t id, std::string device_name, int32_t left, int32_t top, int32_t width,
                         int32_t height) {
    HostDisplay d;
    d.id = id;
    d.name = fmt::format("Fake {}", id);
    d.device_name = std::move(device_name);
    d.adapter = "Fake GPU";
    d.left = left;
    d.top = top;
    d.right = left + width;
    d.bottom = top + height;
    return d;
}

// Fake displays, captures and codec library; the encoders are the test's.
struct FakeHost {
    FakeHost() : backend(system_time()) { setenv("APPDATA", data.path().c_str(), 1); }

    void add_capturable(const HostDisplay& display, uint32_t vendor_id = 0x10DE) {
        displays.push_back(display);
        backend.add_output(CaptureOutput{display.device_name, "", "Fake Adapter", vendor_id,
                                         display.right - display.left, display.bottom - display.top});
    }

    DiagnosticServices services(EncoderEnumerator& encoders) {
        return DiagnosticServices{.displays = [this]() -> Result<std::vector<HostDisplay>> {
                                      if (display_error) return fail(*display_error);
                                      return displays;
                                  },
                                  .capture = CaptureServices{backend, cache, system_time()},
                                  .encoders = encoders,
                                  .codec_library = codec_library};
    }

    std::vector<std::string> log(std::string_view name) const {
        return log_messages(slurp(data.path() / "vesko" / std::string(name)));
    }

    TempDataDir data;
    std::vector<HostDisplay> displays;
    std::optional<std::string> display_error;  // set: the display system cannot be reached
    vesko::testing::FakeCaptureBackend backend;
    DeviceCache cache;
    vesko::testing::FakeCodecLibrary codec_library;
};

}  // namespace

TEST(SwitchTestArgs, DefaultsAndParsing) {
    struct Case {
        std::vector<std::string> args;
        SwitchTestOptions want;
    };
    const Case cases[] = {
        {{}, {20, 300}},
        {{"5"}, {5, 300}},
        {{"5", "1000"}, {5, 1000}},
        {{"x", "1000"}, {20, 1000}},
        {{"+", "-"}, {20, 300}},
        {{"", "7"}, {20, 7}},
        {{"-1", "+9"}, {20, 9}},
        {{"+5", "9", "ignored"}, {5, 9}},
        {{"4294967295"}, {4294967295u, 300}},
        {{"4294967296", "18446744073709551615"}, {20, 18446744073709551615u}},
        {{"3", "18446744073709551616"}, {3, 300}},
        {{"3 ", "1.5"}, {20, 300}},
    };
    for (const auto& c : cases) {
        const SwitchTestOptions got = parse_switch_test_args(c.args);
        EXPECT_EQ(got, c.want) << fmt::format("{}", fmt::join(c.args, "|")) << " -> " << got.rounds << "/" << got.ms;
    }
}

TEST(SwitchTestSizes, OddRoundsAddFourFifthsRoundedDownToEven) {
    using Sizes = std::vector<std::pair<uint32_t, uint32_t>>;
    struct Case {
        uint32_t round;
        int32_t width, height;
        Sizes want;
    };
    const Case cases[] = {
        {0, 2560, 1440, {{2560, 1440}}},
        {1, 2560, 1440, {{2560, 1440}, {2048, 1152}}},
        {3, 1366, 768, {{1366, 768}, {1092, 614}}},
        {2, 1366, 768, {{1366, 768}}},
        {5, 641, 481, {{641, 481}, {512, 384}}},
        {1, -4, 0, {{0, 0}, {0, 0}}},
        {4294967295u, 2147483647, 2147483647, {{2147483647u, 2147483647u}, {1717986916u, 1717986916u}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(switch_test_sizes(c.round, c.width, c.height), c.want)
            << c.round << " " << c.width << "x" << c.height;
    }
}

TEST(HostProbe, ListsDisplaysCapturesAndTheEncodersThatOpen) {
    FakeHost host;
    HostDisplay main_display = fake_display(0, "FAKE-1", 0, 0, 320, 240);
    main_display.primary = true;
    main_display.vendor_id = 0x10DE;
    host.add_capturable(main_display);
    // Listed by the display system but gone before the capture looks for it.
    HostDisplay gone = fake_display(1, "FAKE-2", -1366, -200, 1366, 768);
    gone.vendor_id = 0xA;
    host.displays.push_back(gone);
    HostDisplay inverted = fake_display(2, "FAKE-3", 100, 50, 0, 0);
    inverted.right = 10;
    inverted.bottom = 20;
    host.displays.push_back(inverted);

    vesko::testing::FakeEncoderEnumerator encoders;
    auto h264 = std::make_shared<RepeatableCandidate>("Fake H.264", "VEN_10DE");
    auto hevc = std::make_shared<RepeatableCandidate>("Fake HEVC", "");
    encoders.add(VideoCodec::H264, h264);
    encoders.add(VideoCodec::H264,
                 std::make_shared<vesko::testing::FakeEncoderCandidate>("Broken", "VEN_8086", "no device"));
    encoders.add(VideoCodec::Hevc, hevc);

    run_host_probe(host.services(encoders));

    const auto log = host.log("host.log");
    const std::vector<std::string> displays = starting_with(log, "display ");
    EXPECT_EQ(displays, (std::vector<std::string>{
                            "display 0 \"Fake 0\" FAKE-1 320×240 at (0,0) main on Fake GPU (vendor 10DE)",
                            "display 1 \"Fake 1\" FAKE-2 1366×768 at (-1366,-200) on Fake GPU (vendor 000A)",
                            "display 2 \"Fake 2\" FAKE-3 0×0 at (100,50) on Fake GPU (vendor 0000)",
                        }));
    EXPECT_TRUE(contains(log, "    capture ok on Fake Adapter native 320×240"));
    EXPECT_EQ(starting_with(log, "    capture opened in ").size(), 1u);
    const auto failed = starting_with(log, "    capture FAILED: ");
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0], "    capture FAILED: 显示器 Fake 1 已断开: no fake output FAKE-2");

    // Only the encoders that opened are listed, all H.264 ones first, after the displays.
    const auto listed = starting_with(log, "encoder ");
    // An encoder that names no adapter is listed by its name alone.
    EXPECT_EQ(listed, (std::vector<std::string>{"encoder H.264: Fake H.264 (VEN_10DE)", "encoder HEVC: Fake HEVC"}));
    EXPECT_EQ(starting_with(log, "    H.264: Broken (VEN_8086) cannot be opened: ").size(), 1u);
    const auto first_encoder = std::find(log.begin(), log.end(), listed.front());
    const auto last_display = std::find(log.begin(), log.end(), displays.back());
    EXPECT_LT(last_display, first_encoder);

    EXPECT_EQ(host.codec_library.starts.load(), 1);
    EXPECT_EQ(host.codec_library.stops.load(), 1);
}

TEST(HostProbe, WithoutEncodersOrCodecLibraryStillListsTheDisplays) {
    FakeHost host;
    host.add_capturable(fake_display(0, "FAKE-1", 0, 0, 320, 240));
    host.codec_library.fail_next_startup = true;
    vesko::testing::FakeEncoderEnumerator encoders;

    run_host_probe(host.services(encoders));

    const auto log = host.log("host.log");
    EXPECT_EQ(starting_with(log, "display ").size(), 1u);
    EXPECT_TRUE(contains(log, "    capture ok on Fake Adapter native 320×240"));
    EXPECT_TRUE(starting_with(log, "encoder").empty());
    // A refused start is not reported and not paired with a stop.
    EXPECT_EQ(host.codec_library.starts.load(), 0);
    EXPECT_EQ(host.codec_library.stops.load(), 0);
}

TEST(HostProbe, UnreachableDisplaySystemIsLoggedWithItsReason) {
    FakeHost host;
    host.display_error = "connect to X display \":7\": X connection failed: invalid display name";
    vesko::testing::FakeEncoderEnumerator encoders;
    encoders.add(VideoCodec::H264, std::make_shared<RepeatableCandidate>("Fake H.264", ""));

    run_host_probe(host.services(encoders));

    const auto log = host.log("host.log");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0],
              "no display could be opened: connect to X display \":7\": X connection failed: invalid display name");
    EXPECT_TRUE(starting_with(log, "display ").empty());
    EXPECT_TRUE(contains(log, "encoder H.264: Fake H.264"));
}

TEST(HostSwitchTest, StillDesktopKeepsFeedingTheLastImage) {
    FakeHost host;
    host.add_capturable(fake_display(0, "FAKE-1", 0, 0, 320, 240));
    host.backend.push_frame(320, 240, 0);
    RepeatableCandidate encoder("Fake", "VEN_10DE");

    run_host_switch_test({1, 200}, host.services(encoder));

    const auto log = host.log("switch-test.log");
    const auto rounds = round_lines(log);
    ASSERT_EQ(rounds.size(), 1u) << fmt::format("{}", fmt::join(log, "\n"));
    unsigned capture_ms = 0, encoder_ms = 0, close_ms = 0;
    unsigned long long in = 0, out = 0;
    char timing[128] = {};
    ASSERT_EQ(std::sscanf(rounds[0].c_str(),
                          "round 0: Fake 0 320x240: capture %u ms (%127[^)]), encoder %u ms, %llu in / %llu out, "
                          "close %u ms",
                          &capture_ms, timing, &encoder_ms, &in, &out, &close_ms),
              6)
        << rounds[0];
    EXPECT_TRUE(std::string(timing).starts_with("device created ")) << timing;
    // One image from the capture, encoded again and again.
    EXPECT_EQ(host.backend.copies(), 1);
    EXPECT_GE(in, 2u);
    EXPECT_LE(out, in);
    EXPECT_EQ(starting_with(log, "done: 1 rounds in ").size(), 1u);
}

TEST(HostSwitchTest, FailuresBecomeRoundLinesAndTheTestGoesOn) {
    FakeHost host;
    host.add_capturable(fake_display(0, "FAKE-1", 0, 0, 320, 240));
    host.displays.push_back(fake_display(1, "FAKE-2", 320, 0, 320, 240));  // cannot be captured
    // Enough for round 0 only.
    RepeatableCandidate encoder("Fake", "", 1);

    run_host_switch_test({3, 10}, host.services(encoder));

    const auto log = host.log("switch-test.log");
    const auto rounds = round_lines(log);
    ASSERT_EQ(rounds.size(), 3u) << fmt::format("{}", fmt::join(log, "\n"));
    EXPECT_TRUE(rounds[0].starts_with("round 0: Fake 0 320x240: capture ")) << rounds[0];
    EXPECT_EQ(rounds[1], "round 1 FAILED: 显示器 Fake 1 已断开: no fake output FAKE-2");
    EXPECT_TRUE(rounds[2].starts_with("round 2 FAILED: ")) << rounds[2];
    EXPECT_NE(rounds[2].find("fake encoder worn out"), std::string::npos) << rounds[2];
    EXPECT_EQ(starting_with(log, "done: 3 rounds in ").size(), 1u);
}

TEST(HostSwitchTest, AFailedSizeEndsItsRound) {
    FakeHost host;
    host.add_capturable(fake_display(0, "FAKE-1", 0, 0, 320, 240));
    // Round 0 and the first size of round 1 open; the smaller size of round 1 does not.
    RepeatableCandidate encoder("Fake", "", 2);

    run_host_switch_test({2, 5}, host.services(encoder));

    const auto rounds = starting_with(host.log("switch-test.log"), "round ");
    ASSERT_EQ(rounds.size(), 3u);
    EXPECT_TRUE(rounds[1].starts_with("round 1: Fake 0 320x240: ")) << rounds[1];
    EXPECT_TRUE(rounds[2].starts_with("round 1 FAILED: ")) << rounds[2];
}

TEST(HostSwitchTest, OddRoundsEncodeASecondSmallerSize) {
    FakeHost host;
    host.add_capturable(fake_display(0, "FAKE-1", 0, 0, 320, 240));
    RepeatableCandidate encoder("Fake", "");

    run_host_switch_test({2, 5}, host.services(encoder));

    const auto rounds = starting_with(host.log("switch-test.log"), "round ");
    ASSERT_EQ(rounds.size(), 3u);
    EXPECT_TRUE(rounds[0].starts_with("round 0: Fake 0 320x240: ")) << rounds[0];
    EXPECT_TRUE(rounds[1].starts_with("round 1: Fake 0 320x240: ")) << rounds[1];
    EXPECT_TRUE(rounds[2].starts_with("round 1: Fake 0 256x192: ")) << rounds[2];
}

TEST(HostSwitchTest, NoDisplaysLogsOnlyThat) {
    FakeHost host;
    RepeatableCandidate encoder("Fake", "");

    run_host_switch_test({3, 5}, host.services(encoder));

    EXPECT_EQ(host.log("switch-test.log"), std::vector<std::string>{"no displays"});
    EXPECT_EQ(host.codec_library.starts.load(), 1);
    EXPECT_EQ(host.codec_library.stops.load(), 1);
}

// ---- the built executable

namespace {

struct Ran {
    int code = -1;
    std::string err;
    std::string log;  // the mode's log file
};

// Runs vesko with args on x_display (empty: without any display) and a data folder of its own.
Ran run_vesko(const std::string& x_display, const std::vector<std::string>& args, const std::string& log_name) {
    const auto exe = fs::path(VESKO_EXE);
    TempDataDir data;
    std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY APPDATA='" + data.path().string() + "'";
    if (!x_display.empty()) cmd += " DISPLAY='" + x_display + "'";
    cmd += " '" + exe.string() + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " >/dev/null 2>'" + (data.path() / "err").string() + "' </dev/null";
    Ran r;
    const int status = std::system(cmd.c_str());
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = slurp(data.path() / "err");
    r.log = slurp(data.path() / "vesko" / log_name);
    return r;
}

}  // namespace

TEST(DiagnosticsProcess, ProbeListsDisplayCaptureAndSoftwareEncoders) {
    auto x = vesko::testing::XvfbServer::start(640, 480);
    ASSERT_TRUE(x) << x.error().full();
    const auto displays = enumerate_displays(x->display());
    ASSERT_EQ(displays.size(), 1u);

    const Ran r = run_vesko(x->display(), {"--host-probe", "ignored", "--too"}, "host.log");
    EXPECT_EQ(r.code, 0) << r.err;
    const auto log = log_messages(r.log);
    // Every line reaches standard error as well as the file.
    const auto err = log_messages(r.err);
    for (const auto& line : log) EXPECT_TRUE(contains(err, line)) << line;
    const auto listed = starting_with(log, "display ");
    ASSERT_EQ(listed.size(), 1u) << r.log;
    EXPECT_TRUE(listed[0].starts_with(fmt::format("display {} \"{}\" {} 640×480 at (0,0) main on ", displays[0].id,
                                                  displays[0].name, displays[0].device_name)))
        << listed[0];
    EXPECT_EQ(starting_with(log, "    capture ok on ").size(), 1u) << r.log;
    const auto timing = starting_with(log, "    capture opened in ");
    ASSERT_EQ(timing.size(), 1u) << r.log;
    EXPECT_NE(timing[0].find("(device created "), std::string::npos) << timing[0];
    EXPECT_TRUE(contains(log, "encoder H.264: libx264")) << r.log;
}

TEST(DiagnosticsProcess, ProbeWithoutADisplaySaysWhy) {
    const Ran r = run_vesko("", {"--host-probe"}, "host.log");
    EXPECT_EQ(r.code, 0) << r.err;
    const auto log = log_messages(r.log);
    ASSERT_FALSE(log.empty()) << r.err;
    EXPECT_EQ(log[0], "no display could be opened: DISPLAY is not set") << r.log;
    EXPECT_TRUE(contains(log_messages(r.err), log[0])) << r.err;
    EXPECT_TRUE(contains(log, "encoder H.264: libx264")) << r.log;
}

TEST(DiagnosticsProcess, SwitchTestAlternatesDisplaysAndWritesItsLog) {
    auto x = vesko::testing::XvfbServer::start(1280, 720);
    ASSERT_TRUE(x) << x.error().full();
    const vesko::testing::TestMonitor layout[] = {
        {"HDMI-1", 0, 0, 640, 480, true, true},
        {"DP-1", 640, 0, 480, 270, false, false},
    };
    ASSERT_TRUE(vesko::testing::set_test_monitors(x->display(), layout));
    const auto displays = enumerate_displays(x->display());
    ASSERT_EQ(displays.size(), 2u);
    auto size_of = [](const HostDisplay& d) { return fmt::format("{}x{}", d.right - d.left, d.bottom - d.top); };

    // Long enough per size for a first input credit on a machine busy with other tests.
    const Ran r = run_vesko(x->display(), {"--host-switch-test", "3", "300"}, "switch-test.log");
    EXPECT_EQ(r.code, 0) << r.err;
    const auto log = log_messages(r.log);
    // One line per size.
    const auto rounds = round_lines(log);
    ASSERT_EQ(rounds.size(), 4u) << r.log;
    const std::string expected[] = {
        fmt::format("round 0: {} {}: capture ", displays[0].name, size_of(displays[0])),
        fmt::format("round 1: {} {}: capture ", displays[1].name, size_of(displays[1])),
        fmt::format("round 1: {} {}: capture ", displays[1].name, "384x216"),
        fmt::format("round 2: {} {}: capture ", displays[0].name, size_of(displays[0])),
    };
    for (size_t i = 0; i < rounds.size(); ++i) {
        EXPECT_TRUE(rounds[i].starts_with(expected[i])) << rounds[i] << "\nwanted " << expected[i];
        unsigned long long in = 0;
        const size_t at = rounds[i].find(" ms, ", rounds[i].find("encoder "));
        ASSERT_NE(at, std::string::npos) << rounds[i];
        ASSERT_EQ(std::sscanf(rounds[i].c_str() + at, " ms, %llu in", &in), 1) << rounds[i];
        EXPECT_GT(in, 0u) << rounds[i];
    }
    EXPECT_EQ(starting_with(log, "done: 3 rounds in ").size(), 1u) << r.log;
}

TEST(DiagnosticsProcess, WithoutADisplayBothModesEndWithZero) {
    const Ran probe = run_vesko("", {"--host-probe"}, "host.log");
    EXPECT_EQ(probe.code, 0) << probe.err;
    const auto probe_log = log_messages(probe.log);
    EXPECT_TRUE(starting_with(probe_log, "display ").empty()) << probe.log;
    EXPECT_TRUE(contains(probe_log, "encoder H.264: libx264")) << probe.log;

    const Ran soak = run_vesko("", {"--host-switch-test"}, "switch-test.log");
    EXPECT_EQ(soak.code, 0) << soak.err;
    EXPECT_EQ(log_messages(soak.log), std::vector<std::string>{"no displays"});
}
