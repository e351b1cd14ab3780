// The host's sound reaches the viewer's speakers: the host and the viewer run as
// vesko processes, each on its own Xvfb display and with its own PulseAudio daemon
// (else the host would record the viewer's playback). A tone played into the
// host's null sink is recorded from the monitor of the viewer's null sink.
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/loopback_audio.h"
#include "platform/testing/process_runner.h"
#include "platform/testing/test_servers.h"
#include "platform/testing/test_tones.h"

using namespace std::chrono_literals;
using vesko::testing::ChildProcess;
using vesko::testing::eventually;

namespace {

// What `pactl args` prints against the given server.
std::string pactl_output(const std::string& server, const std::string& args) {
    const std::string command = "PULSE_SERVER='" + server + "' pactl " + args + " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// Starts pacat playing interleaved 48 kHz stereo samples on the given server.
ChildProcess start_pacat(const std::string& server, const std::vector<int16_t>& samples, const std::string& dir) {
    const std::string file = dir + "/tone.raw";
    if (FILE* f = std::fopen(file.c_str(), "wb")) {
        std::fwrite(samples.data(), sizeof(int16_t), samples.size(), f);
        std::fclose(f);
    }
    return ChildProcess::start(
        {"pacat", "--playback", "--format=s16le", "--rate=48000", "--channels=2", "--latency-msec=20", file},
        {{"PULSE_SERVER", server}});
}

// How long the tone plays at most, and the sounding samples asked of it: half a second.
constexpr size_t kToneSeconds = 20;
constexpr size_t kToneSamplesAsked = 24000;

std::string make_temp_dir(const char* prefix) {
    std::string templ = std::string("/tmp/") + prefix + "-XXXXXX";
    return ::mkdtemp(templ.data());
}

}  // namespace

TEST(SessionAudio, AToneInTheHostsSinkReachesTheViewersSink) {
    auto host_pulse = vesko::testing::PulseServer::start();
    if (!host_pulse) GTEST_SKIP() << host_pulse.error().full();
    // Started second, so this process (the recorder) talks to the viewer's daemon.
    auto viewer_pulse = vesko::testing::PulseServer::start();
    ASSERT_TRUE(viewer_pulse) << viewer_pulse.error().full();
    auto host_display = vesko::testing::XvfbServer::start(1280, 720);
    ASSERT_TRUE(host_display) << host_display.error().full();
    auto viewer_display = vesko::testing::XvfbServer::start(1920, 1080);
    ASSERT_TRUE(viewer_display) << viewer_display.error().full();
    const std::string host_appdata = make_temp_dir("vesko-audio-host");
    const std::string viewer_appdata = make_temp_dir("vesko-audio-viewer");
    const std::string runtime = make_temp_dir("vesko-audio-run");

    std::optional<ChildProcess> host;
    uint16_t port = 0;
    const auto host_log = [&] { return vesko::testing::read_file(host_appdata + "/vesko/host.log"); };
    for (int attempt = 0; attempt < 5 && !host; ++attempt) {
        port = vesko::testing::free_host_port();
        host.emplace(ChildProcess::start({vesko::testing::vesko_executable().string(), "--host", "--password", "246810",
                                          "--port", std::to_string(port)},
                                         {{"DISPLAY", host_display->display()},
                                          {"APPDATA", host_appdata},
                                          {"COMPUTERNAME", "audio-host"},
                                          {"PULSE_SERVER", host_pulse->server()}}));
        bool exited = false;
        const bool listening = eventually(
            [&] {
                if (host_log().find("listening on TCP") != std::string::npos) return true;
                exited = host->wait(0ms).has_value();
                return exited;
            },
            10s);
        if (!listening || exited) host.reset();
    }
    ASSERT_TRUE(host) << "the host did not start listening";

    ChildProcess viewer = ChildProcess::start({vesko::testing::vesko_executable().string(), "127.0.0.1", "--port",
                                               std::to_string(port), "--password", "246810", "--codec", "h264"},
                                              {{"DISPLAY", viewer_display->display()},
                                               {"APPDATA", viewer_appdata},
                                               {"XDG_RUNTIME_DIR", runtime},
                                               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime + "/no-bus"},
                                               {"PULSE_SERVER", viewer_pulse->server()}});

    // The viewer plays (silence at first) into its sink, and the host records its own.
    ASSERT_TRUE(
        eventually([&] { return !pactl_output(viewer_pulse->server(), "list short sink-inputs").empty(); }, 30s))
        << "the viewer plays nothing: " << viewer.err();
    ASSERT_TRUE(
        eventually([&] { return !pactl_output(host_pulse->server(), "list short source-outputs").empty(); }, 30s))
        << "the host records nothing: " << host_log();

    auto capture = vesko::open_loopback_capture();
    ASSERT_TRUE(capture) << capture.error().full();
    // The tone plays until the recording holds what the test asks, not for a fixed time:
    // on a loaded machine the two sound servers' clocks stall and catch up, so a fixed
    // window holds less sound than its length, however well the viewer plays.
    ChildProcess player = start_pacat(host_pulse->server(),
                                      vesko::testing::stereo_tone(440.0, 48000, 48000 * kToneSeconds, 12000), runtime);
    std::vector<vesko::LoopbackPacket> recorded;
    std::string capture_error;
    vesko::testing::ToneMeasure m;
    size_t recorded_frames = 0;
    const auto enough_tone = [&] {
        if (auto s = (*capture)->drain(recorded); !s) {
            capture_error = s.error().full();
            return true;
        }
        const auto left = vesko::testing::first_channel((*capture)->format(), recorded);
        recorded_frames = left.size();
        m = vesko::testing::measure_tone(left, (*capture)->format().rate, 3000.0f / 32768.0f);
        return m.sounding > kToneSamplesAsked;
    };
    (void)eventually(enough_tone, std::chrono::seconds(kToneSeconds), 100ms);
    player.terminate();
    ASSERT_TRUE(capture_error.empty()) << capture_error;

    std::printf("tone: %zu samples sounding, %zu crossings, %.2f Hz of %zu recorded\n", m.sounding, m.crossings, m.hz,
                recorded_frames);
    EXPECT_GT(m.sounding, kToneSamplesAsked) << "at least half a second of tone without gaps; viewer: " << viewer.err();
    EXPECT_NEAR(m.hz, 440.0, 5.0);
    EXPECT_EQ(viewer.err().find("audio: "), std::string::npos) << viewer.err();

    viewer.terminate();
    host->terminate();
    std::filesystem::remove_all(host_appdata);
    std::filesystem::remove_all(viewer_appdata);
    std::filesystem::remove_all(runtime);
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
