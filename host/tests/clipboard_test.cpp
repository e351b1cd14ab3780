// Clipboard sync on a clipboard in memory: the text rules and the "host-clipboard" thread.
#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/channel.h"
#include "host/clipboard.h"
#include "platform/fake/fake_clipboard.h"

namespace vesko {
namespace {

using namespace std::chrono_literals;
using vesko::testing::FakeClipboard;

TEST(CrlfToLf, PairsBecomeOneLineFeed) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},           {"a\r\nb", "a\nb"},     {"a\nb", "a\nb"},     {"a\rb", "a\rb"},
        {"\r", "\r"},       {"a\r\r\nb", "a\r\nb"}, {"\r\n\r\n", "\n\n"}, {"a\n\rb", "a\n\rb"},
        {"end\r", "end\r"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(crlf_to_lf(in), want) << in;
}

TEST(ReadClipboardText, NormalisesWhatTheOwnerHandsOver) {
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt},
        {"a\r\nb", "a\nb"},
        {"a\rb", "a\rb"},
        {std::string("ab\0cd", 5), "ab"},                          // the text ends at its first NUL
        {"x\xFFy", "x\xEF\xBF\xBDy"},                              // invalid UTF-8 becomes U+FFFD
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded lone surrogate
        {"", ""},
    };
    for (const auto& [content, want] : cases) {
        FakeClipboard clipboard;
        clipboard.copy_from_application(content);
        EXPECT_EQ(read_clipboard_text(clipboard).value(), want);
        EXPECT_EQ(clipboard.last_read_limit(), kClipboardReadBytes);
    }
}

TEST(ReadClipboardText, KeepsAtMostTheUnitLimit) {
    FakeClipboard clipboard;
    clipboard.copy_from_application(std::string(kClipboardReadUnits + 10, 'a'));
    EXPECT_EQ(read_clipboard_text(clipboard).value().value().size(), kClipboardReadUnits);

    // Characters beyond U+FFFF take two units each; a character never splits.
    std::string wide;
    for (size_t i = 0; i < kClipboardReadUnits / 2 + 3; ++i) wide += "\xF0\x9F\x98\x80";
    clipboard.copy_from_application("a" + wide);
    const auto text = read_clipboard_text(clipboard).value_or(std::nullopt);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 1 + 4 * (kClipboardReadUnits / 2 - 1));
}

TEST(WriteClipboardText, WritesLineFeedsAndReturnsTheCountAfterTheWrite) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a\nb", "a\nb"},
        {"a\r\nb", "a\nb"},
        {"", ""},
        {"a\rb", "a\rb"},
    };
    for (const auto& [text, want] : cases) {
        FakeClipboard clipboard;
        clipboard.copy_from_application("before");
        const auto count = write_clipboard_text(clipboard, text);
        ASSERT_TRUE(count);
        EXPECT_EQ(*count, clipboard.change_count());
        EXPECT_EQ(clipboard.content(), std::optional<std::string>(want));
    }
    FakeClipboard busy;
    busy.set_unavailable(true);
    const auto refused = write_clipboard_text(busy, "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(fmt::format("{:#}", refused.error()), "the clipboard is busy");
}

TEST(ReadClipboardText, AnUnreadableClipboardIsAnErrorNotAnEmptyOne) {
    FakeClipboard clipboard;
    clipboard.copy_from_application("text");
    clipboard.set_unavailable(true);
    const auto read = read_clipboard_text(clipboard);
    ASSERT_FALSE(read);
    EXPECT_EQ(fmt::format("{:#}", read.error()), "the clipboard is busy");
}

// A session's clipboard thread on a FakeClipboard; what it sends to the viewer arrives on sent_.
class ClipboardSync : public ::testing::Test {
protected:
    void SetUp() override {
        auto [tx, rx] = make_channel<std::string>();
        sent_ = std::move(rx);
        send_ = [tx = std::move(tx)](std::string_view text) { tx.send(std::string(text)); };
    }
    void TearDown() override {
        if (shared_) shared_->close_clipboard_window();
    }

    // Starts the thread on fake_; returns once it listens for changes.
    void start() {
        shared_ = start_clipboard_sync(std::move(send_),
                                       [fake = fake_]() -> Result<std::shared_ptr<Clipboard>> { return fake; });
        ASSERT_TRUE(fake_->wait_for_listener(10s));
    }

    std::optional<std::string> next_sent(std::chrono::milliseconds timeout = 10s) {
        auto text = sent_.recv_timeout(timeout);
        if (!text) return std::nullopt;
        return *text;
    }

    // The thread has ended once it has dropped the send callable it was given.
    bool thread_ended(std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto r = sent_.recv_timeout(100ms);
            if (!r && r.error() == RecvError::Disconnected) return true;
        }
        return false;
    }

    std::shared_ptr<FakeClipboard> fake_ = std::make_shared<FakeClipboard>();
    ClipboardSend send_;
    Receiver<std::string> sent_;
    std::shared_ptr<ClipboardShared> shared_;
};

TEST_F(ClipboardSync, EachLocalCopyIsSentOnceWithLineFeeds) {
    start();
    fake_->copy_from_application("one\r\ntwo");
    EXPECT_EQ(next_sent(), "one\ntwo");
    fake_->copy_from_application("one\r\ntwo");
    EXPECT_EQ(next_sent(), "one\ntwo");
}

TEST_F(ClipboardSync, WhatWasOnTheClipboardBeforeIsNotSent) {
    fake_->copy_from_application("from before the session");
    start();
    fake_->copy_from_application("new");
    EXPECT_EQ(next_sent(), "new");
}

TEST_F(ClipboardSync, EmptyNonTextAndOversizedTextsAreNotSent) {
    start();
    const std::optional<std::string> unsent[] = {
        "", std::nullopt, std::string(kHostClipboardSendLimit + 1, 'x'),
        // Two bytes over the limit before its CR LF pairs become LF, one over after.
        std::string(kHostClipboardSendLimit - 1, 'x') + "\r\n\r\n"};
    size_t reads = 0;
    for (const auto& content : unsent) {
        fake_->copy_from_application(content);
        ASSERT_TRUE(fake_->wait_for_reads(++reads, 10s));
    }
    fake_->copy_from_application("after");
    EXPECT_EQ(next_sent(), "after");
}

TEST_F(ClipboardSync, TextsUpToTheLimitAfterLineEndsAreSent) {
    start();
    fake_->copy_from_application(std::string(kHostClipboardSendLimit, 'y'));
    auto text = next_sent();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), kHostClipboardSendLimit);
    // Over the limit as copied, at it once CR LF is LF.
    fake_->copy_from_application(std::string(kHostClipboardSendLimit - 1, 'z') + "\r\n");
    text = next_sent();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, std::string(kHostClipboardSendLimit - 1, 'z') + "\n");
}

TEST_F(ClipboardSync, ViewerTextIsWrittenAndNotSentBack) {
    start();
    shared_->queue_peer_text("a\r\nb");
    ASSERT_TRUE(fake_->wait_for_writes(1, 10s));
    EXPECT_EQ(fake_->writes(), std::vector<std::string>{"a\nb"});
    // An echo of the write would come before this.
    fake_->copy_from_application("local");
    EXPECT_EQ(next_sent(), "local");

    shared_->queue_peer_text("");
    ASSERT_TRUE(fake_->wait_for_writes(2, 10s));
    EXPECT_EQ(fake_->content(), "");
    fake_->copy_from_application("local again");
    EXPECT_EQ(next_sent(), "local again");
}

TEST_F(ClipboardSync, AClipboardThatCannotBeReadSkipsThatChange) {
    start();
    fake_->set_unavailable(true);
    fake_->copy_from_application("unreadable");
    ASSERT_TRUE(fake_->wait_for_reads(1, 10s));
    fake_->set_unavailable(false);
    fake_->copy_from_application("readable");
    EXPECT_EQ(next_sent(), "readable");
}

TEST_F(ClipboardSync, FailedReadsAndWritesReachTheLogWithTheirReason) {
    ::testing::internal::CaptureStderr();
    start();
    fake_->set_unavailable(true);
    fake_->copy_from_application("unreadable");
    ASSERT_TRUE(fake_->wait_for_reads(1, 10s));
    shared_->queue_peer_text("unwritable");
    ASSERT_TRUE(fake_->wait_for_write_attempts(1, 10s));
    fake_->set_unavailable(false);
    fake_->copy_from_application("readable");
    const auto sent = next_sent();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(sent, "readable");
    EXPECT_NE(err.find("] clipboard: read failed: the clipboard is busy\n"), std::string::npos) << err;
    EXPECT_NE(err.find("] clipboard: write failed: the clipboard is busy\n"), std::string::npos) << err;
    EXPECT_TRUE(fake_->writes().empty());
}

// Opens fake_ only once the test lets it, so that the session can act before the thread has
// its clipboard.
class ClipboardSyncGated : public ClipboardSync {
protected:
    void start_gated() {
        auto [tx, rx] = make_channel<bool>();
        release_ = std::move(tx);
        shared_ = start_clipboard_sync(std::move(send_),
                                       [fake = fake_, rx = std::make_shared<Receiver<bool>>(
                                                          std::move(rx))]() -> Result<std::shared_ptr<Clipboard>> {
                                           (void)rx->recv_timeout(30s);
                                           return fake;
                                       });
    }
    Sender<bool> release_;
};

TEST_F(ClipboardSyncGated, OnlyTheLastViewerTextBeforeTheThreadRunsIsWritten) {
    start_gated();
    shared_->queue_peer_text("first");
    shared_->queue_peer_text("second");
    shared_->queue_peer_text("third");
    release_.send(true);
    ASSERT_TRUE(fake_->wait_for_writes(1, 10s));
    ASSERT_TRUE(fake_->wait_for_listener(10s));
    // Once a local copy has come through, the thread has looked at the pending text again.
    fake_->copy_from_application("sync");
    EXPECT_EQ(next_sent(), "sync");
    EXPECT_EQ(fake_->writes(), std::vector<std::string>{"third"});
}

TEST_F(ClipboardSyncGated, ASessionClosedBeforeTheThreadHasItsClipboardStillEndsIt) {
    start_gated();
    shared_->queue_peer_text("too late");
    shared_->close_clipboard_window();
    release_.send(true);
    EXPECT_TRUE(thread_ended());
    EXPECT_TRUE(fake_->writes().empty());
}

TEST_F(ClipboardSync, ClosingEndsARunningThread) {
    start();
    shared_->close_clipboard_window();
    EXPECT_TRUE(thread_ended());
    shared_->close_clipboard_window();  // a second close does nothing
    shared_->queue_peer_text("after the end");
    EXPECT_TRUE(fake_->writes().empty());
}

TEST_F(ClipboardSync, AClipboardThatCannotBeOpenedIsLoggedAndEndsTheThread) {
    ::testing::internal::CaptureStderr();
    shared_ = start_clipboard_sync(std::move(send_),
                                   []() -> Result<std::shared_ptr<Clipboard>> { return fail("no display"); });
    const bool ended = thread_ended();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended);
    EXPECT_NE(err.find("] clipboard: no message window\n"), std::string::npos) << err;
    shared_->queue_peer_text("nowhere to go");  // kept, never written; no crash
}

}  // namespace
}  // namespace vesko
