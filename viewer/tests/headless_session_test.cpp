// The headless loop over a real session with the scripted host on loopback.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/tests/support/scripted_host.h"
#include "core/tests/support/scripted_media_host.h"
#include "core/viewer/viewer_session.h"
#include "viewer/modes/headless.h"

using namespace vesko;
using namespace std::chrono_literals;

namespace {

struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
    LineSink sink() {
        return [this](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        };
    }
    size_t count_starting(std::string_view prefix) {
        std::lock_guard lock(mutex);
        return static_cast<size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
    }
    bool contains(std::string_view needle) {
        std::lock_guard lock(mutex);
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    }
};

StreamParams params(std::string password = "123456") {
    StreamParams p;
    p.password = std::move(password);
    p.bitrate_kbps = 20000;
    p.fps = 60;
    return p;
}

}  // namespace

TEST(HeadlessSession, StreamsPrintsDumpsAndStopsAfterSeconds) {
    auto media = vesko::testing::ScriptedMediaHost::start(0x51E55);
    ASSERT_TRUE(media) << media.error().full();
    vesko::testing::HostScript script;
    script.ack.udp_port = (*media)->port();
    auto host = vesko::testing::ScriptedHost::start(script);
    ASSERT_TRUE(host) << host.error().full();

    auto session = connect_session("127.0.0.1", (*host)->port(), params());
    ASSERT_TRUE(session) << session.error().full();
    mark_decoder_attached(*session);

    const auto dump = std::filesystem::temp_directory_path() / ("vesko-dump-" + std::to_string(getpid()));
    std::vector<uint8_t> expected;
    std::thread sender([&, m = media->get(), h = host->get()] {
        if (!m->wait_for_viewer(3s)) return;
        h->send_message(ClipboardText{"hello from the host"});
        h->send_message(StreamTargets{1, 30, 8000, 3});
        for (uint32_t id = 1; id <= 90; ++id) {
            std::vector<uint8_t> frame(3000 + id, static_cast<uint8_t>(id));
            m->send_frame(id, frame, id == 1);
            expected.insert(expected.end(), frame.begin(), frame.end());
            std::this_thread::sleep_for(16ms);
        }
    });

    Lines out;
    HeadlessOptions options;
    options.seconds = 2;
    options.dump = dump.string();
    auto done = run_headless(std::move(*session), options, out.sink());
    sender.join();
    ASSERT_TRUE(done) << done.error().full();

    EXPECT_GE(out.count_starting(" "), 1u) << "a statistics line each second";
    EXPECT_TRUE(out.contains(" fps  ")) << "statistics line";
    EXPECT_TRUE(out.contains("clipboard from host: 19 chars: \"hello from the host\""));
    EXPECT_TRUE(out.contains("stream targets rev=3 reason=1 fps=30 kbps=8000"));
    EXPECT_TRUE(out.contains("received 90 frames (1 keyframes)"));

    std::ifstream in(dump, std::ios::binary);
    const std::vector<uint8_t> dumped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(dumped, expected) << "access units back to back, without a container";
    std::filesystem::remove(dump);
}

TEST(HeadlessSession, HostEndReasonEndsTheRun) {
    auto host = vesko::testing::ScriptedHost::start();
    ASSERT_TRUE(host);
    auto session = connect_session("127.0.0.1", (*host)->port(), params());
    ASSERT_TRUE(session) << session.error().full();
    ASSERT_TRUE((*host)->wait_hello());
    ASSERT_TRUE((*host)->send_message(SessionEnd{SessionEnd::kReplaced}));
    Lines out;
    auto done = run_headless(std::move(*session), {}, out.sink());
    ASSERT_TRUE(done);
    std::lock_guard lock(out.mutex);
    ASSERT_GE(out.lines.size(), 2u);
    EXPECT_EQ(out.lines[out.lines.size() - 2], "received 0 frames (0 keyframes)");
    EXPECT_EQ(out.lines.back(), "另一台设备连接了被控端，本会话已被顶替");
}

// The host sends SessionEnd and then closes; both events may wait for the same drain.
TEST(HeadlessSession, HostEndReasonWinsOverTheCloseThatFollowsIt) {
    auto host = vesko::testing::ScriptedHost::start();
    ASSERT_TRUE(host);
    auto session = connect_session("127.0.0.1", (*host)->port(), params());
    ASSERT_TRUE(session) << session.error().full();
    ASSERT_TRUE((*host)->wait_hello());
    ASSERT_TRUE((*host)->send_message(SessionEnd{SessionEnd::kDisconnectedOnHost}));
    (*host)->close_connection();
    // "tcp-rx" sets closed when it reports the close, after the HostEnded before it.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!session->closed->load() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(session->closed->load());
    Lines out;
    ASSERT_TRUE(run_headless(std::move(*session), {}, out.sink()));
    std::lock_guard lock(out.mutex);
    ASSERT_FALSE(out.lines.empty());
    EXPECT_EQ(out.lines.back(), "被控端那边断开了连接");
}

TEST(HeadlessSession, ZeroSecondsEndsAtTheFirstPassAndDumpErrorsAreReturned) {
    auto host = vesko::testing::ScriptedHost::start();
    ASSERT_TRUE(host);
    auto session = connect_session("127.0.0.1", (*host)->port(), params());
    ASSERT_TRUE(session);
    Lines out;
    HeadlessOptions zero;
    zero.seconds = 0;
    ASSERT_TRUE(run_headless(std::move(*session), zero, out.sink()));
    EXPECT_TRUE(out.contains("received 0 frames (0 keyframes)"));

    auto host2 = vesko::testing::ScriptedHost::start();
    auto session2 = connect_session("127.0.0.1", (*host2)->port(), params());
    ASSERT_TRUE(session2);
    HeadlessOptions bad;
    bad.dump = "/nonexistent-folder/x.h264";
    auto failed = run_headless(std::move(*session2), bad, out.sink());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().os_code(), ENOENT);
}

TEST(HeadlessSession, WrongPasswordIsRefusedWithItsText) {
    vesko::testing::HostScript script;
    script.reply = vesko::testing::HostScript::Reply::Reject;
    script.status = kStatusWrongPassword;
    auto host = vesko::testing::ScriptedHost::start(script);
    ASSERT_TRUE(host);
    auto session = connect_session("127.0.0.1", (*host)->port(), params("000000"));
    ASSERT_FALSE(session);
    EXPECT_TRUE(session.error().contains("密码")) << session.error().full();
}
