// The host's sound reaches the viewer's speakers: the host and the viewer run as
// vesko processes, each on its own Xvfb display and with its own PulseAudio daemon
// (else the host would record the viewer's playback). A tone played into the
// host's null sink is recorded from the monitor of the viewer's null sink.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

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

// Plays interleaved 48 kHz stereo samples with pacat on the given server; returns once
// pacat has drained its stream.
void play_with_pacat(const std::string& server, const std::vector<int16_t>& samples, const std::string& dir) {
    const std::string file = dir + "/tone.raw";
    if (FILE* f = std::fopen(file.c_str(), "wb")) {
        std::fwrite(samples.data(), sizeof(int16_t), samples.size(), f);
        std::fclose(f);
    }
    ChildProcess player = ChildProcess::start(
        {"pacat", "--playback", "--format=s16le", "--rate=48000", "--channels=2", "--latency-msec=20", file},
        {{"PULSE_SERVER", server}});
    EXPECT_EQ(player.wait(30s), 0) << "pacat: " << player.err();
}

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
    std::vector<vesko::LoopbackPacket> recorded;
    std::atomic<bool> recording{true};
    std::string capture_error;
    std::thread recorder([&] {
        // Bounded whatever happens: at most 20 s of 5 ms passes.
        for (int pass = 0; pass < 4000 && recording.load(); ++pass) {
            if (auto s = (*capture)->drain(recorded); !s) {
                capture_error = s.error().full();
                return;
            }
            std::this_thread::sleep_for(5ms);
        }
    });

    play_with_pacat(host_pulse->server(), vesko::testing::stereo_tone(440.0, 48000, 48000 * 3 / 2, 12000), runtime);
    // The tone's tail crosses the network and both jitter buffers.
    std::this_thread::sleep_for(500ms);
    recording.store(false);
    recorder.join();
    ASSERT_TRUE(capture_error.empty()) << capture_error;

    const auto left = vesko::testing::first_channel((*capture)->format(), recorded);
    const auto m = vesko::testing::measure_tone(left, (*capture)->format().rate, 3000.0f / 32768.0f);
    std::printf("tone: %zu samples sounding, %zu crossings, %.2f Hz of %zu recorded\n", m.sounding, m.crossings, m.hz,
                left.size());
    EXPECT_GT(m.sounding, 24000u) << "at least half a second of tone without gaps; viewer: " << viewer.err();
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
