#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/display_source.h"
#include "platform/testing/test_servers.h"
#include "platform/testing/x11_test_desktop.h"

namespace vesko {
namespace {

using testing::TestMonitor;
using testing::XvfbServer;

struct Rect {
    int32_t left, top, right, bottom;
    bool operator==(const Rect&) const = default;
};
Rect rect_of(const MonitorInfo& m) { return {m.left, m.top, m.right, m.bottom}; }

class X11DisplaysTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto x = XvfbServer::start(3840, 1080);
        ASSERT_TRUE(x) << fmt::format("{:#}", x.error());
        server_.emplace(std::move(*x));
    }
    const std::string& display() const { return server_->display(); }
    std::optional<XvfbServer> server_;
};

TEST_F(X11DisplaysTest, ListsTheSingleMonitorOfAVirtualServer) {
    auto monitors = list_monitors(display());
    ASSERT_TRUE(monitors) << fmt::format("{:#}", monitors.error());
    ASSERT_EQ(monitors->size(), 1u);
    const MonitorInfo& m = monitors->front();
    EXPECT_EQ(m.device_name, "screen");
    EXPECT_EQ(rect_of(m), (Rect{0, 0, 3840, 1080}));
    EXPECT_EQ(m.friendly_name, "");
    // No kernel graphics device stands behind Xvfb, whatever the machine has.
    EXPECT_EQ(m.vendor_id, 0u);
    EXPECT_FALSE(m.adapter.empty());
}

// Without XAUTHORITY, libXau builds the authority file's name in one static buffer on
// every connect; the host connects from several threads (session, discovery, capture).
TEST_F(X11DisplaysTest, ListsFromSeveralThreadsAtOnce) {
    const char* set = std::getenv("XAUTHORITY");
    const std::optional<std::string> authority = set ? std::optional<std::string>(set) : std::nullopt;
    ::unsetenv("XAUTHORITY");
    std::atomic<int> listed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                if (auto monitors = list_monitors(display()); monitors && monitors->size() == 1) ++listed;
            }
        });
    }
    for (auto& t : threads) t.join();
    if (authority) ::setenv("XAUTHORITY", authority->c_str(), 1);
    EXPECT_EQ(listed.load(), 20);
}

TEST_F(X11DisplaysTest, ListsMonitorsDefinedThroughRandr) {
    const TestMonitor layout[] = {
        {"HDMI-1", 0, 0, 1920, 1080, false, true},
        {"DP-1", 1920, 0, 1280, 1024, true, false},
        {"DP-2", -1600, 100, 1600, 900, false, false},
    };
    auto ok = testing::set_test_monitors(display(), layout);
    ASSERT_TRUE(ok) << fmt::format("{:#}", ok.error());

    auto monitors = list_monitors(display());
    ASSERT_TRUE(monitors) << fmt::format("{:#}", monitors.error());
    // The output's automatic monitor gives way to the one that took the output over.
    ASSERT_EQ(monitors->size(), 3u);
    for (const TestMonitor& want : layout) {
        const auto it = std::ranges::find(*monitors, want.name, &MonitorInfo::device_name);
        ASSERT_NE(it, monitors->end()) << want.name;
        EXPECT_EQ(rect_of(*it), (Rect{want.x, want.y, want.x + want.width, want.y + want.height})) << want.name;
        EXPECT_EQ(it->primary, want.primary) << want.name;
    }
}

TEST_F(X11DisplaysTest, FriendlyNameComesFromTheOutputsEdid) {
    const TestMonitor layout[] = {
        {"HDMI-1", 0, 0, 1920, 1080, false, true},
        {"VIRTUAL-1", 1920, 0, 1920, 1080, false, false},
    };
    ASSERT_TRUE(testing::set_test_monitors(display(), layout));
    const auto edid = testing::make_test_edid("DELL U2720Q");
    auto ok = testing::set_test_edid(display(), edid);
    ASSERT_TRUE(ok) << fmt::format("{:#}", ok.error());

    auto monitors = list_monitors(display());
    ASSERT_TRUE(monitors) << fmt::format("{:#}", monitors.error());
    ASSERT_EQ(monitors->size(), 2u);
    const auto hdmi = std::ranges::find(*monitors, "HDMI-1", &MonitorInfo::device_name);
    const auto virt = std::ranges::find(*monitors, "VIRTUAL-1", &MonitorInfo::device_name);
    ASSERT_NE(hdmi, monitors->end());
    ASSERT_NE(virt, monitors->end());
    EXPECT_EQ(hdmi->friendly_name, "DELL U2720Q");
    EXPECT_EQ(virt->friendly_name, "");
}

TEST(X11DisplaysNoServer, UnreachableDisplayIsAnError) {
    auto monitors = list_monitors(":none");
    ASSERT_FALSE(monitors);
    EXPECT_TRUE(monitors.error().contains("X connection failed")) << fmt::format("{:#}", monitors.error());
}

}  // namespace
}  // namespace vesko
