#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/linux/drm_adapters.h"

namespace vesko {
namespace {

namespace fs = std::filesystem;

// A /sys/class/drm lookalike in a private temporary folder.
class DrmTree : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                fmt::format("vesko-drm-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    void write(const fs::path& rel, std::string_view text) {
        fs::create_directories((root_ / rel).parent_path());
        std::ofstream(root_ / rel, std::ios::binary) << text;
    }
    void card(std::string_view name, std::string_view vendor, std::string_view device, std::string_view driver,
              bool boot_vga) {
        const fs::path dev = fs::path("devices") / name;
        write(dev / "vendor", fmt::format("{}\n", vendor));
        write(dev / "device", fmt::format("{}\n", device));
        write(dev / "boot_vga", boot_vga ? "1\n" : "0\n");
        fs::create_directories(root_ / "drivers" / driver);
        fs::create_symlink(root_ / "drivers" / driver, root_ / dev / "driver");
        fs::create_directories(root_ / name);
        fs::create_directory_symlink(root_ / dev, root_ / name / "device");
    }
    void connector(std::string_view name, std::string_view status, std::string_view edid) {
        write(fs::path(name) / "status", fmt::format("{}\n", status));
        write(fs::path(name) / "edid", edid);
    }

    fs::path root_;
};

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST_F(DrmTree, ReadsCardsAndMatchesMonitorsByEdid) {
    card("card0", "0x8086", "0x9bc8", "i915", true);
    card("card1", "0x10de", "0x2204", "nvidia", false);
    connector("card0-eDP-1", "connected", "EDID-LAPTOP");
    connector("card1-HDMI-A-1", "connected", "EDID-DELL");
    connector("card1-DP-1", "disconnected", "EDID-STALE");
    write("version", "drm 1.1.0\n");
    write("renderD128/dev", "226:128\n");

    const auto adapters = scan_drm_adapters(root_);
    ASSERT_EQ(adapters.size(), 2u);
    EXPECT_EQ(adapters[0].card, "card0");
    EXPECT_EQ(adapters[0].description, "i915 [8086:9bc8]");
    EXPECT_EQ(adapters[0].vendor_id, 0x8086u);
    EXPECT_TRUE(adapters[0].boot_vga);
    EXPECT_EQ(adapters[1].description, "nvidia [10de:2204]");
    EXPECT_EQ(adapters[1].edids, std::vector<std::vector<uint8_t>>{bytes("EDID-DELL")});

    struct Case {
        const char* what;
        std::string edid;
        bool guess;
        const char* card;  // null: none
    };
    const Case cases[] = {
        {"EDID on the second card", "EDID-DELL", false, "card1"},
        {"EDID on the first card", "EDID-LAPTOP", true, "card0"},
        {"a disconnected connector's EDID does not count", "EDID-STALE", false, nullptr},
        {"unknown EDID, guessing: the boot device", "EDID-OTHER", true, "card0"},
        {"no EDID, not guessing", "", false, nullptr},
    };
    for (const Case& c : cases) {
        const auto edid = bytes(c.edid);
        const DrmAdapter* a = find_drm_adapter(adapters, edid, c.guess);
        if (c.card == nullptr) {
            EXPECT_EQ(a, nullptr) << c.what;
        } else {
            ASSERT_NE(a, nullptr) << c.what;
            EXPECT_EQ(a->card, c.card) << c.what;
        }
    }
}

TEST_F(DrmTree, GuessWithoutBootDeviceTakesTheFirstPciCard) {
    card("card0", "garbage", "0x0001", "simpledrm", false);
    card("card2", "0x1002", "0x73bf", "amdgpu", false);
    const auto adapters = scan_drm_adapters(root_);
    ASSERT_EQ(adapters.size(), 2u);
    EXPECT_EQ(adapters[0].vendor_id, 0u);
    EXPECT_EQ(adapters[0].description, "simpledrm");
    const DrmAdapter* a = find_drm_adapter(adapters, {}, true);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->description, "amdgpu [1002:73bf]");
}

TEST_F(DrmTree, MissingTreeGivesNoAdapters) {
    EXPECT_TRUE(scan_drm_adapters(root_ / "absent").empty());
    EXPECT_EQ(find_drm_adapter({}, {}, true), nullptr);
}

}  // namespace
}  // namespace vesko
