// The X11 clipboard against a private Xvfb, with a second client standing in for the
// desktop's other applications.
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include "platform/clipboard.h"
#include "platform/testing/test_servers.h"
#include "platform/testing/x11_test_selection.h"

namespace vesko {
namespace {

using namespace std::chrono_literals;
using vesko::testing::CopyStyle;
using vesko::testing::Pasted;
using vesko::testing::SelectionOwner;

std::string patterned(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

class X11Clipboard : public ::testing::Test {
protected:
    void SetUp() override {
        auto x = vesko::testing::XvfbServer::start(320, 240);
        ASSERT_TRUE(x) << fmt::format("{:#}", x.error());
        server_.emplace(std::move(*x));
        auto clipboard = open_desktop_clipboard(display());
        ASSERT_TRUE(clipboard) << fmt::format("{:#}", clipboard.error());
        clipboard_ = std::move(*clipboard);
        auto app = SelectionOwner::open(display());
        ASSERT_TRUE(app) << fmt::format("{:#}", app.error());
        app_ = std::move(*app);
    }

    const std::string& display() const { return server_->display(); }

    // Lets the clipboard take in events until its count differs from seen.
    bool wait_for_change_from(uint32_t seen, std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (clipboard_->change_count() == seen) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            clipboard_->wait_for_change(seen, 100ms);
        }
        return true;
    }

    // Another application pastes while our clipboard answers (it answers only while its
    // thread is inside one of its calls).
    Result<Pasted> paste_while_serving(std::string_view target = "UTF8_STRING") {
        auto pasted = std::async(std::launch::async,
                                 [this, target] { return vesko::testing::paste_selection(display(), target, 10s); });
        const uint32_t count = clipboard_->change_count();
        while (pasted.wait_for(0s) != std::future_status::ready) clipboard_->wait_for_change(count, 20ms);
        return pasted.get();
    }

    std::optional<vesko::testing::XvfbServer> server_;
    std::shared_ptr<Clipboard> clipboard_;
    std::unique_ptr<SelectionOwner> app_;
};

TEST_F(X11Clipboard, NothingToReadWithoutAnOwner) { EXPECT_EQ(clipboard_->read_text(1000), std::nullopt); }

TEST_F(X11Clipboard, AnotherApplicationsCopiesAreCountedAndRead) {
    const uint32_t start = clipboard_->change_count();
    ASSERT_TRUE(app_->copy("from the desktop\nline two"));
    ASSERT_TRUE(wait_for_change_from(start));
    EXPECT_EQ(clipboard_->read_text(1000), "from the desktop\nline two");

    // The same text copied again is a change of its own.
    const uint32_t first = clipboard_->change_count();
    ASSERT_TRUE(app_->copy("from the desktop\nline two"));
    EXPECT_TRUE(wait_for_change_from(first));
}

TEST_F(X11Clipboard, OwnWriteIsCountedOnceWhenItIsMade) {
    const uint32_t start = clipboard_->change_count();
    ASSERT_TRUE(clipboard_->write_text("from the viewer"));
    const uint32_t after_write = clipboard_->change_count();
    EXPECT_NE(after_write, start);
    // The server's notice of our own ownership arrives later and must not count again.
    clipboard_->wait_for_change(after_write, 500ms);
    EXPECT_EQ(clipboard_->change_count(), after_write);

    ASSERT_TRUE(app_->copy("taken back"));
    ASSERT_TRUE(wait_for_change_from(after_write));
    EXPECT_EQ(clipboard_->read_text(1000), "taken back");
}

TEST_F(X11Clipboard, OwnTextIsServedToOtherApplications) {
    ASSERT_TRUE(clipboard_->write_text("caf\xC3\xA9 \xE2\x82\xAC\nzwei"));  // "café €", LF, "zwei"

    auto utf8 = paste_while_serving();
    ASSERT_TRUE(utf8) << fmt::format("{:#}", utf8.error());
    EXPECT_EQ(utf8->type, "UTF8_STRING");
    EXPECT_EQ(utf8->data, "caf\xC3\xA9 \xE2\x82\xAC\nzwei");
    EXPECT_FALSE(utf8->incremental);

    auto latin1 = paste_while_serving("STRING");
    ASSERT_TRUE(latin1) << fmt::format("{:#}", latin1.error());
    EXPECT_EQ(latin1->type, "STRING");
    EXPECT_EQ(latin1->data, "caf\xE9 ?\nzwei");

    auto targets = std::async(std::launch::async, [this] { return vesko::testing::selection_targets(display()); });
    while (targets.wait_for(0s) != std::future_status::ready)
        clipboard_->wait_for_change(clipboard_->change_count(), 20ms);
    auto names = targets.get();
    ASSERT_TRUE(names) << fmt::format("{:#}", names.error());
    EXPECT_EQ(*names, (std::vector<std::string>{"TARGETS", "UTF8_STRING", "STRING"}));

    EXPECT_FALSE(paste_while_serving("image/png"));

    // Our own text comes back from memory.
    EXPECT_EQ(clipboard_->read_text(4), "caf\xC3");
}

TEST_F(X11Clipboard, LargeTextsTravelInIncrStepsBothWays) {
    const std::string outgoing = patterned(300 * 1024 + 17);
    ASSERT_TRUE(clipboard_->write_text(outgoing));
    auto pasted = paste_while_serving();
    ASSERT_TRUE(pasted) << fmt::format("{:#}", pasted.error());
    EXPECT_TRUE(pasted->incremental);
    EXPECT_EQ(pasted->data.size(), outgoing.size());
    EXPECT_TRUE(pasted->data == outgoing);

    const std::string incoming = patterned(300 * 1024 + 5).substr(3);
    const uint32_t count = clipboard_->change_count();
    ASSERT_TRUE(app_->copy(incoming, CopyStyle{.incr_step = 64 * 1024}));
    ASSERT_TRUE(wait_for_change_from(count));
    const auto read = clipboard_->read_text(1 << 20).value_or(std::nullopt);
    ASSERT_TRUE(read);
    EXPECT_EQ(app_->incremental_transfers(), 1u);
    EXPECT_EQ(read->size(), incoming.size());
    EXPECT_TRUE(*read == incoming);
}

// Whatever the owner claims or sends, a read holds at most max_bytes.
TEST_F(X11Clipboard, ReadsAreBoundedWhateverTheOwnerSends) {
    struct Case {
        const char* what;
        size_t text_bytes;
        CopyStyle style;
        size_t max_bytes;
    };
    const Case cases[] = {
        {"one property larger than the limit", 5000, {.incr_step = 1 << 20}, 1000},
        {"INCR steps beyond the limit", 300 * 1024, {.incr_step = 64 * 1024}, 100'000},
        {"INCR announcing 4 GiB, steps without end",
         1000,
         {.incr_step = 64 * 1024, .endless_announcing = 0xFFFFFFFFu},
         200'000},
        {"a limit of nothing", 10, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = patterned(c.text_bytes);
        const uint32_t count = clipboard_->change_count();
        ASSERT_TRUE(app_->copy(text, c.style));
        ASSERT_TRUE(wait_for_change_from(count));
        const auto started = std::chrono::steady_clock::now();
        const auto read = clipboard_->read_text(c.max_bytes).value_or(std::nullopt);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        ASSERT_TRUE(read);
        ASSERT_EQ(read->size(), c.max_bytes);
        std::string want;
        while (want.size() < c.max_bytes) want += text;
        want.resize(c.max_bytes);
        EXPECT_TRUE(*read == want);
    }
    // A transfer given up midway does not spill into the next read.
    const uint32_t count = clipboard_->change_count();
    ASSERT_TRUE(app_->copy("honest again"));
    ASSERT_TRUE(wait_for_change_from(count));
    EXPECT_EQ(clipboard_->read_text(1000), "honest again");
}

TEST_F(X11Clipboard, ContentThatIsNotTextReadsAsNothing) {
    const uint32_t count = clipboard_->change_count();
    ASSERT_TRUE(app_->copy("", CopyStyle{.not_text = true}));
    ASSERT_TRUE(wait_for_change_from(count));
    EXPECT_EQ(clipboard_->read_text(1000), std::nullopt);
}

// An owner that takes the clipboard and never answers: the read gives up and says why.
TEST_F(X11Clipboard, AnOwnerThatNeverAnswersIsAnError) {
    xcb_connection_t* silent = xcb_connect(display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(silent), 0);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(silent)).data->root;
    const xcb_window_t window = xcb_generate_id(silent);
    xcb_create_window(silent, XCB_COPY_FROM_PARENT, window, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(silent, xcb_intern_atom(silent, 0, 9, "CLIPBOARD"), nullptr);
    ASSERT_NE(atom, nullptr);
    xcb_set_selection_owner(silent, window, atom->atom, XCB_CURRENT_TIME);
    std::free(xcb_get_selection_owner_reply(silent, xcb_get_selection_owner(silent, atom->atom), nullptr));
    std::free(atom);

    const auto read = clipboard_->read_text(1000);
    xcb_disconnect(silent);
    ASSERT_FALSE(read);
    EXPECT_EQ(fmt::format("{:#}", read.error()), "the clipboard's owner did not answer");
}

TEST_F(X11Clipboard, WithTheDisplayGoneReadsAndWritesSayWhy) {
    server_.reset();
    const auto written = clipboard_->write_text("nowhere");
    ASSERT_FALSE(written);
    EXPECT_NE(fmt::format("{:#}", written.error()).find("X connection failed"), std::string::npos)
        << fmt::format("{:#}", written.error());
    const auto read = clipboard_->read_text(1000);
    ASSERT_FALSE(read);
    EXPECT_NE(fmt::format("{:#}", read.error()).find("X connection failed"), std::string::npos)
        << fmt::format("{:#}", read.error());
}

TEST_F(X11Clipboard, AnEmptyTextIsAText) {
    ASSERT_TRUE(clipboard_->write_text(""));
    auto pasted = paste_while_serving();
    ASSERT_TRUE(pasted) << fmt::format("{:#}", pasted.error());
    EXPECT_EQ(pasted->data, "");
    EXPECT_EQ(clipboard_->read_text(10), "");
}

TEST_F(X11Clipboard, WakeEndsAWaitFromAnotherThread) {
    std::thread waker([this] {
        std::this_thread::sleep_for(100ms);
        clipboard_->wake();
    });
    const auto started = std::chrono::steady_clock::now();
    clipboard_->wait_for_change(clipboard_->change_count(), 30s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    waker.join();
}

TEST_F(X11Clipboard, OpeningWithoutAServerFails) {
    auto none = open_desktop_clipboard(":65000");
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().contains("open the X clipboard"));
}

}  // namespace
}  // namespace vesko
