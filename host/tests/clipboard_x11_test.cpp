// Clipboard sync on a private Xvfb: a second X client plays the desktop application that
// copies (owns CLIPBOARD) and pastes (converts CLIPBOARD).
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/channel.h"
#include "host/clipboard.h"
#include "platform/testing/process_runner.h"
#include "platform/testing/test_servers.h"
#include "platform/testing/x11_test_selection.h"

namespace vesko {
namespace {

using namespace std::chrono_literals;
using vesko::testing::CopyStyle;
using vesko::testing::SelectionOwner;

std::string patterned(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('A' + (i * 13 + i / 509) % 26);
    return text;
}

// Polls done every 10 ms for up to 15 s.
bool eventually(const std::function<bool()>& done) { return vesko::testing::eventually(done, 15s, 10ms); }

class ClipboardSyncX11 : public ::testing::Test {
protected:
    void SetUp() override {
        auto x = vesko::testing::XvfbServer::start(320, 240);
        ASSERT_TRUE(x) << fmt::format("{:#}", x.error());
        server_.emplace(std::move(*x));
        auto app = SelectionOwner::open(display());
        ASSERT_TRUE(app) << fmt::format("{:#}", app.error());
        app_ = std::move(*app);
    }
    void TearDown() override {
        if (shared_) shared_->close_clipboard_window();
    }

    const std::string& display() const { return server_->display(); }

    // Starts the session's clipboard thread; returns once it listens for changes (from the
    // opened clipboard on, the server reports every change to it).
    void start() {
        auto [tx, rx] = make_channel<std::string>();
        sent_ = std::move(rx);
        auto [ready_tx, ready_rx] = make_channel<bool>();
        shared_ = start_clipboard_sync([tx = std::move(tx)](std::string_view text) { tx.send(std::string(text)); },
                                       [x = display(), ready = std::move(ready_tx)]() {
                                           auto clipboard = open_desktop_clipboard(x);
                                           ready.send(clipboard.has_value());
                                           return clipboard;
                                       });
        auto opened = ready_rx.recv_timeout(15s);
        ASSERT_TRUE(opened && *opened);
    }

    // What the thread sent to the viewer next.
    std::optional<std::string> next_sent(std::chrono::milliseconds timeout = 15s) {
        auto text = sent_.recv_timeout(timeout);
        if (!text) return std::nullopt;
        return *text;
    }

    // Pastes until the clipboard holds want (the thread writes it when it gets to it).
    std::optional<vesko::testing::Pasted> paste_once_it_is(const std::string& want) {
        std::optional<vesko::testing::Pasted> last;
        eventually([&] {
            auto pasted = vesko::testing::paste_selection(display());
            if (pasted) last = std::move(*pasted);
            return last && last->data == want;
        });
        return last;
    }

    std::optional<vesko::testing::XvfbServer> server_;
    std::unique_ptr<SelectionOwner> app_;
    Receiver<std::string> sent_;
    std::shared_ptr<ClipboardShared> shared_;
};

TEST_F(ClipboardSyncX11, TextCopiedOnTheHostGoesToTheViewer) {
    start();
    ASSERT_TRUE(app_->copy("copied on the host\r\nsecond line"));
    EXPECT_EQ(next_sent(), "copied on the host\nsecond line");
    ASSERT_TRUE(app_->copy("copied on the host\r\nsecond line"));
    EXPECT_EQ(next_sent(), "copied on the host\nsecond line");
}

TEST_F(ClipboardSyncX11, TextOnTheClipboardBeforeTheSessionIsNotSent) {
    ASSERT_TRUE(app_->copy("from before"));
    start();
    ASSERT_TRUE(app_->copy("new"));
    EXPECT_EQ(next_sent(), "new");
}

TEST_F(ClipboardSyncX11, ViewerTextBecomesTheClipboardAndIsNotSentBack) {
    start();
    shared_->queue_peer_text("from the viewer\r\nline");
    const auto pasted = paste_once_it_is("from the viewer\nline");
    ASSERT_TRUE(pasted);
    EXPECT_EQ(pasted->data, "from the viewer\nline");
    EXPECT_EQ(pasted->type, "UTF8_STRING");

    // An echo of the viewer's text would arrive before this.
    ASSERT_TRUE(app_->copy("local"));
    EXPECT_EQ(next_sent(), "local");
    EXPECT_EQ(vesko::testing::paste_selection(display())->data, "local");
}

TEST_F(ClipboardSyncX11, LargeTextsGoInIncrStepsBothWays) {
    start();
    const std::string from_viewer = patterned(300 * 1024);
    shared_->queue_peer_text(from_viewer);
    const auto pasted = paste_once_it_is(from_viewer);
    ASSERT_TRUE(pasted);
    EXPECT_TRUE(pasted->incremental);
    EXPECT_TRUE(pasted->data == from_viewer);

    const std::string from_host = patterned(400 * 1024 + 3).substr(1);
    ASSERT_TRUE(app_->copy(from_host, CopyStyle{.incr_step = 64 * 1024}));
    const auto sent = next_sent();
    ASSERT_TRUE(sent);
    EXPECT_EQ(app_->incremental_transfers(), 1u);
    EXPECT_EQ(sent->size(), from_host.size());
    EXPECT_TRUE(*sent == from_host);
}

TEST_F(ClipboardSyncX11, HostTextsAreSentUpToTheLimit) {
    start();
    const std::string at_limit = patterned(kHostClipboardSendLimit);
    ASSERT_TRUE(app_->copy(at_limit));
    const auto sent = next_sent();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->size(), kHostClipboardSendLimit);
    EXPECT_TRUE(*sent == at_limit);

    const size_t transfers = app_->incremental_transfers();
    ASSERT_TRUE(app_->copy(patterned(kHostClipboardSendLimit + 1)));
    // Once the thread has asked for the oversized text, the next copy is a change of its own.
    ASSERT_TRUE(eventually([&] { return app_->incremental_transfers() > transfers; }));
    ASSERT_TRUE(app_->copy("after"));
    EXPECT_EQ(next_sent(), "after");
}

TEST_F(ClipboardSyncX11, ContentThatIsNotTextIsNotSent) {
    start();
    ASSERT_TRUE(app_->copy("", CopyStyle{.not_text = true}));
    EXPECT_EQ(next_sent(500ms), std::nullopt);
    ASSERT_TRUE(app_->copy("text again"));
    EXPECT_EQ(next_sent(), "text again");
}

TEST_F(ClipboardSyncX11, ClosingTheSessionEndsTheThread) {
    start();
    shared_->queue_peer_text("held by the session");
    ASSERT_TRUE(paste_once_it_is("held by the session"));
    shared_->close_clipboard_window();
    // The thread's X connection closes with it, and the selection with the connection.
    EXPECT_TRUE(eventually([&] { return !vesko::testing::paste_selection(display(), "UTF8_STRING", 500ms); }));
    const auto end = sent_.recv_timeout(5s);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), RecvError::Disconnected);
}

}  // namespace
}  // namespace vesko
