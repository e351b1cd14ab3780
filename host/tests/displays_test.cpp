#include <algorithm>

#include <gtest/gtest.h>

#include "host/displays.h"
#include "platform/testing/test_servers.h"
#include "platform/testing/x11_test_desktop.h"

namespace vesko {
namespace {

MonitorInfo monitor(std::string device, int32_t left, int32_t top, int32_t right, int32_t bottom, bool primary = false,
                    std::string friendly = {}) {
    MonitorInfo m;
    m.device_name = std::move(device);
    m.friendly_name = std::move(friendly);
    m.adapter = "amdgpu [1002:73bf]";
    m.vendor_id = 0x1002;
    m.left = left;
    m.top = top;
    m.right = right;
    m.bottom = bottom;
    m.primary = primary;
    return m;
}

HostDisplay display(uint32_t id, bool primary, int32_t left = 0, int32_t top = 0, int32_t right = 1920,
                    int32_t bottom = 1080) {
    HostDisplay d;
    d.id = id;
    d.name = fmt::format("显示器 {}", id);
    d.device_name = fmt::format("DP-{}", id);
    d.primary = primary;
    d.left = left;
    d.top = top;
    d.right = right;
    d.bottom = bottom;
    return d;
}

TEST(HostDisplays, IdsFollowTheSystemsOrderAndNameTheFallback) {
    // Linux output names share their trailing digits ("HDMI-1", "DP-1"), so they do not give the
    // id.
    const auto displays = host_displays_from({
        monitor("HDMI-1", 0, 0, 2560, 1440, false, "DELL U2720Q"),
        monitor("DP-1", 2560, 0, 4480, 1080),
        monitor("DP-2", -1920, 0, 0, 1080, false, ""),
    });
    ASSERT_EQ(displays.size(), 3u);
    EXPECT_EQ(displays[0].id, 1u);
    EXPECT_EQ(displays[0].name, "DELL U2720Q");
    EXPECT_EQ(displays[1].id, 2u);
    EXPECT_EQ(displays[1].name, "显示器 2");
    EXPECT_EQ(displays[2].id, 3u);
    EXPECT_EQ(displays[2].name, "显示器 3");
    EXPECT_EQ(displays[2].device_name, "DP-2");
    EXPECT_EQ(displays[2].adapter, "amdgpu [1002:73bf]");
    EXPECT_EQ(displays[2].vendor_id, 0x1002u);
    EXPECT_EQ((std::array{displays[2].left, displays[2].top, displays[2].right, displays[2].bottom}),
              (std::array{-1920, 0, 0, 1080}));
}

TEST(HostDisplays, PrimaryFlag) {
    struct Case {
        const char* what;
        std::vector<MonitorInfo> monitors;
        std::vector<bool> primary;
    };
    const Case cases[] = {
        {"no system mark: the display at the origin",
         {monitor("A", -1920, 0, 0, 1080), monitor("B", 0, 0, 2560, 1440)},
         {false, true}},
        {"no system mark and nothing at the origin",
         {monitor("A", 100, 0, 2020, 1080), monitor("B", 2020, 0, 4000, 1080)},
         {false, false}},
        {"the system's mark wins over the origin",
         {monitor("A", 0, 0, 1920, 1080), monitor("B", 1920, 0, 3840, 1080, true)},
         {false, true}},
    };
    for (const Case& c : cases) {
        const auto displays = host_displays_from(c.monitors);
        ASSERT_EQ(displays.size(), c.primary.size()) << c.what;
        for (size_t i = 0; i < displays.size(); ++i)
            EXPECT_EQ(displays[i].primary, c.primary[i]) << c.what << " #" << i;
    }
}

TEST(HostDisplays, DisplayInfosClampTheSize) {
    struct Case {
        int32_t left, top, right, bottom;
        uint16_t width, height;
    };
    const Case cases[] = {
        {0, 0, 2560, 1440, 2560, 1440},
        {-1920, -200, 0, 880, 1920, 1080},
        {0, 0, 65535, 65534, 65535, 65534},
        {0, 0, 70000, 65536, 65535, 65535},
        {100, 50, 40, 50, 0, 0},  // right of left edge / empty height
        {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, 65535, 65535},
        {INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN, 0, 0},
    };
    for (const Case& c : cases) {
        HostDisplay d = display(7, true, c.left, c.top, c.right, c.bottom);
        const auto infos = to_display_infos(std::span(&d, 1));
        ASSERT_EQ(infos.size(), 1u);
        EXPECT_EQ(infos[0], (DisplayInfo{"显示器 7", 7, c.width, c.height, true}))
            << c.left << "," << c.top << " " << c.right << "," << c.bottom;
    }
    const std::vector<HostDisplay> two = {display(1, true), display(2, false, 1920, 0, 3840, 1080)};
    const auto infos = to_display_infos(two);
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[1], (DisplayInfo{"显示器 2", 2, 1920, 1080, false}));
}

TEST(HostDisplays, PickDisplay) {
    struct Case {
        const char* what;
        std::vector<HostDisplay> displays;
        uint32_t wanted;
        std::optional<size_t> picked;  // index into displays
    };
    const Case cases[] = {
        {"the requested id", {display(1, true), display(2, false)}, 2, 1},
        {"unknown id: the first primary", {display(1, false), display(2, true), display(3, true)}, 9, 1},
        {"unknown id, none primary: the first", {display(1, false), display(2, false)}, 0, 0},
        {"equal ids: the first of them", {display(1, false), display(2, false), display(2, true)}, 2, 1},
        {"empty list", {}, 1, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto picked = pick_display(c.displays, c.wanted);
        ASSERT_EQ(picked.has_value(), c.picked.has_value()) << c.what;
        if (c.picked) {
            EXPECT_EQ(*picked, c.displays[*c.picked]) << c.what;
        }
    }
}

TEST(HostDisplays, CloneIsADeepCopy) {
    HostDisplay original = display(3, false);
    original.adapter = "i915 [8086:9bc8]";
    const HostDisplay copy = clone_host_display(original);
    original.name.assign("changed");
    original.adapter.clear();
    EXPECT_EQ(copy.name, "显示器 3");
    EXPECT_EQ(copy.adapter, "i915 [8086:9bc8]");
}

class EnumerateDisplays : public ::testing::Test {
protected:
    void SetUp() override {
        auto x = testing::XvfbServer::start(3840, 1080);
        ASSERT_TRUE(x) << fmt::format("{:#}", x.error());
        server_.emplace(std::move(*x));
    }
    const std::string& x_display() const { return server_->display(); }
    std::optional<testing::XvfbServer> server_;
};

TEST_F(EnumerateDisplays, SingleVirtualScreen) {
    const auto displays = enumerate_displays(x_display());
    ASSERT_EQ(displays.size(), 1u);
    const HostDisplay& d = displays[0];
    EXPECT_EQ(d.id, 1u);
    EXPECT_EQ(d.name, "显示器 1");
    EXPECT_EQ(d.device_name, "screen");
    EXPECT_EQ((std::array{d.left, d.top, d.right, d.bottom}), (std::array{0, 0, 3840, 1080}));
    EXPECT_TRUE(d.primary);
    EXPECT_EQ(d.vendor_id, 0u);
    const auto picked = pick_display(displays, 42);
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->id, 1u);
}

TEST_F(EnumerateDisplays, RandrMonitorsWithOnePrimary) {
    const testing::TestMonitor layout[] = {
        {"HDMI-1", 0, 0, 1920, 1080, false, true},
        {"DP-1", 1920, 0, 1920, 1080, true, false},
        {"DP-2", -1280, 0, 1280, 1024, false, false},
    };
    ASSERT_TRUE(testing::set_test_monitors(x_display(), layout));
    const auto displays = enumerate_displays(x_display());
    // RandR lists the primary monitor first, then the others in the order they were made.
    ASSERT_EQ(displays.size(), 3u);
    const char* const order[] = {"DP-1", "HDMI-1", "DP-2"};
    for (size_t i = 0; i < displays.size(); ++i) {
        const HostDisplay& d = displays[i];
        EXPECT_EQ(d.device_name, order[i]);
        EXPECT_EQ(d.id, i + 1) << d.device_name;
        EXPECT_EQ(d.name, fmt::format("显示器 {}", d.id));
        const auto want = std::ranges::find(layout, d.device_name, &testing::TestMonitor::name);
        ASSERT_NE(want, std::end(layout)) << d.device_name;
        EXPECT_EQ((std::array{d.left, d.top, d.right, d.bottom}),
                  (std::array<int32_t, 4>{want->x, want->y, want->x + want->width, want->y + want->height}));
        EXPECT_EQ(d.primary, want->primary) << d.device_name;
    }
    // A viewer asking for an id the host does not have gets the primary display.
    const auto picked = pick_display(displays, 99);
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->device_name, "DP-1");
    const auto by_id = pick_display(displays, displays[2].id);
    ASSERT_TRUE(by_id);
    EXPECT_EQ(by_id->device_name, displays[2].device_name);
}

TEST(EnumerateDisplaysNoServer, UnreachableDisplayGivesAnEmptyList) {
    EXPECT_TRUE(enumerate_displays(":none").empty());
    EXPECT_FALSE(pick_display(enumerate_displays(":none"), 1));
}

}  // namespace
}  // namespace vesko
