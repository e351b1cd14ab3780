// The real host and the real headless viewer, each as its own vesko process, on
// loopback under a private Xvfb display.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "core/protocol/messages.h"
#include "platform/testing/host_process.h"
#include "platform/testing/process_runner.h"
#include "platform/testing/test_network.h"
#include "platform/testing/test_servers.h"

using namespace std::chrono_literals;
using vesko::testing::ChildProcess;
using vesko::testing::DesktopPainter;
using vesko::testing::eventually;

namespace {

struct Decoded {
    int frames = 0;
    int wrong_size = 0;
};

// Decodes an H.264 elementary stream and checks every picture's size.
Decoded decode_h264(const std::string& bytes, int width, int height) {
    Decoded d;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            ++d.frames;
            if (frame->width != width || frame->height != height) ++d.wrong_size;
        }
    };
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t left = bytes.size();
    while (left > 0) {
        const int used = av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, data, static_cast<int>(left),
                                          AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (used < 0) break;
        data += used;
        left -= static_cast<size_t>(used);
        if (pkt->size > 0 && avcodec_send_packet(ctx, pkt) == 0) drain();
    }
    av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (pkt->size > 0 && avcodec_send_packet(ctx, pkt) == 0) drain();
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    av_parser_close(parser);
    return d;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        out.push_back(text.substr(start, nl - start));
    }
    return out;
}

std::vector<std::string> stats_lines(const std::string& err) {
    std::vector<std::string> out;
    for (const auto& l : lines_of(err)) {
        if (l.find(" fps  ") != std::string::npos && l.find("重传") != std::string::npos) out.push_back(l);
    }
    return out;
}

// The number after `label` in a statistics line.
long field_after(const std::string& line, std::string_view label) {
    const size_t at = line.find(label);
    if (at == std::string::npos) return -1;
    return std::strtol(line.c_str() + at + label.size(), nullptr, 10);
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        auto server = vesko::testing::XvfbServer::start(1280, 720);
        ASSERT_TRUE(server) << server.error().full();
        xvfb_.emplace(std::move(*server));
        char host_dir[] = "/tmp/vesko-e2e-host-XXXXXX";
        char viewer_dir[] = "/tmp/vesko-e2e-viewer-XXXXXX";
        host_appdata_ = ::mkdtemp(host_dir);
        viewer_appdata_ = ::mkdtemp(viewer_dir);
        port_ = vesko::testing::free_host_port();
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        host_.reset();
        std::filesystem::remove_all(host_appdata_);
        std::filesystem::remove_all(viewer_appdata_);
    }

    void start_host(const std::vector<std::string>& prefix = {}) {
        vesko::testing::start_listening_host(host_, port_, {xvfb_->display(), host_appdata_, "e2e-host", prefix});
    }

    ChildProcess viewer(std::vector<std::string> extra, std::map<std::string, std::string> env = {}) {
        std::vector<std::string> argv = {vesko::testing::vesko_executable().string(),
                                         "127.0.0.1",
                                         "--port",
                                         std::to_string(port_),
                                         "--headless",
                                         "--codec",
                                         "h264",
                                         "--width",
                                         "640",
                                         "--height",
                                         "360"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        env["APPDATA"] = viewer_appdata_;
        return ChildProcess::start(argv, env);
    }

    std::string host_log() const { return vesko::testing::read_file(host_appdata_ + "/vesko/host.log"); }

    std::optional<vesko::testing::XvfbServer> xvfb_;
    std::optional<ChildProcess> host_;
    std::string host_appdata_, viewer_appdata_;
    uint16_t port_ = 0;
};

}  // namespace

TEST_F(EndToEnd, HostStreamsToTheHeadlessViewer) {
    DesktopPainter painter(xvfb_->display());
    start_host();
    const std::string dump = viewer_appdata_ + "/stream.h264";
    auto v = viewer({"--password", "246810", "--seconds", "4", "--dump", dump});
    ASSERT_EQ(v.wait(30s), 0) << v.err();

    const std::string err = v.err();
    EXPECT_NE(err.find("connected to e2e-host: H.264 640x360@"), std::string::npos) << err;
    const auto stats = stats_lines(err);
    ASSERT_GE(stats.size(), 2u) << err;
    for (const auto& line : stats) {
        EXPECT_EQ(field_after(line, "丢帧 "), 0) << line;
        EXPECT_GT(std::strtod(line.c_str(), nullptr), 5.0) << "frames arrive: " << line;
    }
    const Decoded decoded = decode_h264(vesko::testing::read_file(dump), 640, 360);
    EXPECT_GT(decoded.frames, 20);
    EXPECT_EQ(decoded.wrong_size, 0);

    EXPECT_TRUE(eventually([&] { return host_log().find("session ended (") != std::string::npos; }, 5s)) << host_log();
    EXPECT_NE(host_log().find("session started for 127.0.0.1: "), std::string::npos) << host_log();
    EXPECT_EQ(host_log().find("246810"), std::string::npos) << "the password is never logged";
}

TEST_F(EndToEnd, LostFragmentsAreResentAndTheStreamGoesOn) {
    DesktopPainter painter(xvfb_->display());
    start_host();
    auto v = viewer({"--password", "246810", "--seconds", "4", "--bitrate", "20000"}, {{"VESKO_DROP", "10"}});
    ASSERT_EQ(v.wait(30s), 0) << v.err();
    const auto stats = stats_lines(v.err());
    ASSERT_GE(stats.size(), 2u) << v.err();
    long resent = 0;
    for (const auto& line : stats) resent += field_after(line, "重传 ");
    EXPECT_GT(resent, 0) << v.err();
    EXPECT_GT(std::strtod(stats.back().c_str(), nullptr), 5.0) << "the stream goes on: " << stats.back();
}

TEST_F(EndToEnd, SecondViewerReplacesTheFirstAndBadPasswordsAreRefused) {
    DesktopPainter painter(xvfb_->display());
    start_host();
    auto first = viewer({"--password", "246810", "--seconds", "20"});
    ASSERT_TRUE(eventually([&] { return host_log().find("session started") != std::string::npos; }, 10s));
    auto second = viewer({"--password", "246810", "--seconds", "2"});
    ASSERT_EQ(first.wait(15s), 0) << first.err();
    EXPECT_NE(first.err().find("另一台设备连接了被控端，本会话已被顶替"), std::string::npos)
        << first.err() << host_log();
    EXPECT_EQ(second.wait(20s), 0) << second.err();
    EXPECT_NE(host_log().find("session ended (replaced by a new connection)"), std::string::npos) << host_log();

    auto wrong = viewer({"--password", "000000", "--seconds", "2"});
    EXPECT_EQ(wrong.wait(20s), 1);
    EXPECT_NE(wrong.err().find("error: "), std::string::npos);
    EXPECT_NE(wrong.err().find(vesko::hello_reject_text(vesko::kStatusWrongPassword, vesko::kHostKindWindows)),
              std::string::npos)
        << wrong.err();
}

// A key of a newer version holding a number beyond the double range costs the
// viewer neither its saved password nor the file.
TEST_F(EndToEnd, SavedPasswordIsUsedDespiteASkippedHugeNumber) {
    start_host();
    const std::filesystem::path folder = std::filesystem::path(viewer_appdata_) / "vesko";
    std::filesystem::create_directories(folder);
    const std::string config = R"({"future_gain": 1e400, "hosts": [{"addr": "127.0.0.1", "port": )" +
                               std::to_string(port_) + R"(, "password": "246810"}]})";
    {
        std::ofstream out(folder / "config.json", std::ios::binary);
        out << config;
    }
    auto v = viewer({"--seconds", "1"});
    ASSERT_EQ(v.wait(30s), 0) << v.err();
    EXPECT_NE(v.err().find("connected to e2e-host: "), std::string::npos) << v.err();
    EXPECT_EQ(vesko::testing::read_file(folder / "config.json"), config);
    EXPECT_FALSE(std::filesystem::exists(folder / "config.json.bad"));
}

TEST_F(EndToEnd, DiscoverFindsTheRunningHostInATestNetwork) {
    auto net = vesko::testing::TestNetwork::create(2);
    if (!net) GTEST_SKIP() << "no test network: " << net.error().full();
    start_host({"ip", "netns", "exec", net->name(0)});
    auto scan = ChildProcess::start(
        {vesko::testing::vesko_executable().string(), "--port", std::to_string(port_), "--discover"},
        {{"APPDATA", viewer_appdata_}}, {"ip", "netns", "exec", net->name(1)});
    ASSERT_EQ(scan.wait(20s), 0) << scan.err();
    const std::string out = scan.out();
    EXPECT_NE(out.find(vesko::testing::TestNetwork::address(0) + ":" + std::to_string(port_) + "  e2e-host  (v2)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("    display 1  1280\u00D7720 main  "), std::string::npos) << out;
}

// A host without video hardware, a 4K screen with large areas moving, and a viewer asking
// for 4K at 60 fps: the host streams H.264 with libx264, also when HEVC is asked for
// explicitly, since libx265 could not keep the rate (about 20 fps here).
TEST(EndToEnd4k, HostWithoutVideoHardwareStreamsH264AtTheAskedRate) {
    auto server = vesko::testing::XvfbServer::start(3840, 2160);
    ASSERT_TRUE(server) << server.error().full();
    // 自动 asks for H.264 on a viewer without hardware HEVC decoding; hevc asks for HEVC,
    // which the host answers with H.264.
    for (const char* codec : {"auto", "hevc"}) {
        SCOPED_TRACE(codec);
        char host_dir[] = "/tmp/vesko-e2e-4k-host-XXXXXX";
        char viewer_dir[] = "/tmp/vesko-e2e-4k-viewer-XXXXXX";
        const std::string host_appdata = ::mkdtemp(host_dir);
        const std::string viewer_appdata = ::mkdtemp(viewer_dir);
        uint16_t port = 0;
        std::optional<ChildProcess> host;
        vesko::testing::start_listening_host(host, port, {server->display(), host_appdata, "e2e-4k-host", {}});
        const DesktopPainter painter(server->display(), {1280, 720, 2560, 1440, 4ms});
        auto v = ChildProcess::start(
            {vesko::testing::vesko_executable().string(), "127.0.0.1", "--port", std::to_string(port), "--headless",
             "--password", "246810", "--res", "4k", "--fps", "60", "--codec", codec, "--seconds", "6"},
            {{"APPDATA", viewer_appdata}});
        ASSERT_EQ(v.wait(60s), 0) << v.err();
        const std::string err = v.err();
        const std::string log = vesko::testing::read_file(host_appdata + "/vesko/host.log");
        EXPECT_NE(err.find("connected to e2e-4k-host: H.264 3840x2160@60"), std::string::npos) << err;
        EXPECT_NE(log.find("encoder: libx264 H.264 3840x2160@60"), std::string::npos) << log;
        // The first line covers the encoder's start; the others a whole second each.
        const auto stats = stats_lines(err);
        ASSERT_GE(stats.size(), 3u) << err;
        std::vector<double> fps;
        for (size_t i = 1; i < stats.size(); ++i) fps.push_back(std::strtod(stats[i].c_str(), nullptr));
        std::sort(fps.begin(), fps.end());
        // 50-62 fps measured with 20 processes' worth of load on 15 threads; libx265 at
        // this size never reached 35 here, so the bound still tells the codecs apart.
        // A ThreadSanitizer build encodes several times slower, so there the rate says nothing
        // about the codec; the encoder and HelloAck checks above still hold.
#ifndef __SANITIZE_THREAD__
        EXPECT_GE(fps[fps.size() / 2], 40.0) << err;
#endif
        std::printf("[ --codec %s ] median %.1f fps over %zu s\n", codec, fps[fps.size() / 2], fps.size());
        host.reset();
        std::filesystem::remove_all(host_appdata);
        std::filesystem::remove_all(viewer_appdata);
    }
}
