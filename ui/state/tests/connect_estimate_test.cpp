#include "ui/state/connect_estimate.h"

#include <gtest/gtest.h>

#include "ui/state/tests/support/app_fakes.h"

namespace vesko::ui {
namespace {

using testing::AppFixture;
using testing::apply_event;
using testing::device;
using testing::display;

constexpr uint32_t kHostIp = 0xC0A80114;  // 192.168.1.20

Settings settings_of(Resolution r, uint16_t fps, Quality q, Codec codec = Codec::Auto, uint32_t custom_mbps = 80) {
    Settings s;
    s.resolution = r;
    s.fps = fps;
    s.quality = q;
    s.codec = codec;
    s.custom_mbps = custom_mbps;
    return s;
}

struct EstimateRow {
    const char* name;
    Settings settings;
    std::optional<DisplaySize> native;
    uint8_t hevc_support;
    uint32_t width, height;
    bool hevc;
    uint32_t kbps;
    std::vector<std::string_view> hints;
    const char* text;
};

TEST(StreamEstimate, SizeCodecBitrateHintsAndText) {
    const std::vector<EstimateRow> rows = {
        {"defaults, host unknown",
         Settings{},
         std::nullopt,
         2,
         2560,
         1440,
         false,
         66'355,
         {},
         "预计 2560×1440 @ 120 fps  ·  H.264  ·  约 66 Mbit/s"},
        {"1800 Ultra 30 fps",
         settings_of(Resolution::R1800, 30, Quality::Ultra),
         DisplaySize{3200, 1800},
         1,
         3200,
         1800,
         true,
         25'920,
         {},
         "预计 3200×1800 @ 30 fps  ·  HEVC  ·  约 26 Mbit/s"},
        {"1800 Ultra 144 fps",
         settings_of(Resolution::R1800, 144, Quality::Ultra),
         DisplaySize{3200, 1800},
         1,
         3200,
         1800,
         true,
         124'416,
         {},
         "预计 3200×1800 @ 144 fps  ·  HEVC  ·  约 124 Mbit/s"},
        {"4K 144 Ultra, HEVC not yet known",
         settings_of(Resolution::R2160, 144, Quality::Ultra),
         DisplaySize{3840, 2160},
         2,
         3840,
         2160,
         true,
         179'159,
         {kHintHighBitrate},
         "预计 3840×2160 @ 144 fps  ·  HEVC  ·  约 179 Mbit/s"},
        {"4K 144 Ultra, no HEVC decoder",
         settings_of(Resolution::R2160, 144, Quality::Ultra),
         DisplaySize{3840, 2160},
         0,
         3840,
         2160,
         false,
         179'159,
         {kHint4kH264, kHintHighBitrate},
         "预计 3840×2160 @ 144 fps  ·  H.264  ·  约 179 Mbit/s"},
        {"HEVC chosen, no decoder",
         settings_of(Resolution::R1440, 60, Quality::High, Codec::Hevc),
         std::nullopt,
         0,
         2560,
         1440,
         true,
         17'694,
         {kHintNoHevcDecoder},
         "预计 2560×1440 @ 60 fps  ·  HEVC  ·  约 18 Mbit/s"},
        {"never scaled up",
         settings_of(Resolution::R2160, 60, Quality::High),
         DisplaySize{2560, 1440},
         1,
         2560,
         1440,
         false,
         17'694,
         {},
         "预计 2560×1440 @ 60 fps  ·  H.264  ·  约 18 Mbit/s"},
        {"ultrawide into 1080",
         settings_of(Resolution::R1080, 60, Quality::High),
         DisplaySize{3440, 1440},
         1,
         1920,
         804,
         false,
         7'409,
         {},
         "预计 1920×804 @ 60 fps  ·  H.264  ·  约 7 Mbit/s"},
        {"exactly 4,096,000 pixels stays H.264",
         settings_of(Resolution::Native, 60, Quality::High),
         DisplaySize{2560, 1600},
         1,
         2560,
         1600,
         false,
         19'660,
         {},
         "预计 2560×1600 @ 60 fps  ·  H.264  ·  约 20 Mbit/s"},
        {"floor of 3000",
         settings_of(Resolution::R720, 30, Quality::Smooth),
         DisplaySize{1280, 720},
         1,
         1280,
         720,
         false,
         3'000,
         {},
         "预计 1280×720 @ 30 fps  ·  H.264  ·  约 3 Mbit/s"},
        {"custom 0 is raised to 2",
         settings_of(Resolution::R1440, 60, Quality::Custom, Codec::Auto, 0),
         std::nullopt,
         1,
         2560,
         1440,
         false,
         2'000,
         {},
         "预计 2560×1440 @ 60 fps  ·  H.264  ·  约 2 Mbit/s"},
        {"custom 1000 held to 400",
         settings_of(Resolution::R1440, 60, Quality::Custom, Codec::Auto, 1000),
         std::nullopt,
         1,
         2560,
         1440,
         false,
         400'000,
         {kHintHighBitrate},
         "预计 2560×1440 @ 60 fps  ·  H.264  ·  约 400 Mbit/s"},
        {"fps outside the chips",
         settings_of(Resolution::Native, 75, Quality::Smooth),
         DisplaySize{1920, 1080},
         1,
         1920,
         1080,
         false,
         6'220,
         {},
         "预计 1920×1080 @ 75 fps  ·  H.264  ·  约 6 Mbit/s"},
    };
    for (const EstimateRow& row : rows) {
        SCOPED_TRACE(row.name);
        const StreamEstimate e = stream_estimate(row.settings, row.native, row.hevc_support);
        EXPECT_EQ(e.width, row.width);
        EXPECT_EQ(e.height, row.height);
        EXPECT_EQ(e.fps, row.settings.fps);
        EXPECT_EQ(e.hevc, row.hevc);
        EXPECT_EQ(e.bitrate_kbps, row.kbps);
        EXPECT_EQ(e.hints, row.hints);
        EXPECT_EQ(estimate_text(e), row.text);
    }
}

TEST(StreamEstimate, MillionsPrintedWithoutDecimalsHalfToEven) {
    struct Row {
        uint32_t kbps;
        const char* tail;
    };
    const Row rows[] = {{4'500, "约 4 Mbit/s"},   {5'500, "约 6 Mbit/s"},     {3'000, "约 3 Mbit/s"},
                        {66'355, "约 66 Mbit/s"}, {124'416, "约 124 Mbit/s"}, {400'000, "约 400 Mbit/s"}};
    for (const Row& row : rows) {
        StreamEstimate e;
        e.width = 1920;
        e.height = 1080;
        e.fps = 60;
        e.bitrate_kbps = row.kbps;
        EXPECT_EQ(estimate_text(e), std::string("预计 1920×1080 @ 60 fps  ·  H.264  ·  ") + row.tail) << row.kbps;
    }
}

// The panel promises what a connect asks for: same bitrate and codec in every setting, and
// the same box for a preset (Native shows the display's size where Hello asks for 0 x 0).
TEST(StreamEstimate, AgreesWithTheStreamParameters) {
    const std::optional<DisplaySize> natives[] = {std::nullopt, DisplaySize{3840, 2160}, DisplaySize{3440, 1440},
                                                  DisplaySize{1280, 720}, DisplaySize{2560, 1600}};
    const Resolution resolutions[] = {Resolution::Native, Resolution::R2160, Resolution::R1944, Resolution::R1800,
                                      Resolution::R1440,  Resolution::R1080, Resolution::R720};
    const Quality qualities[] = {Quality::Smooth, Quality::High, Quality::Ultra, Quality::Original, Quality::Custom};
    const Codec codecs[] = {Codec::Auto, Codec::H264, Codec::Hevc};
    const uint16_t fpss[] = {30, 75, 144};
    int checked = 0;
    for (const auto& native : natives)
        for (Resolution r : resolutions)
            for (Quality q : qualities)
                for (Codec codec : codecs)
                    for (uint16_t fps : fpss)
                        for (uint8_t hevc_support : {uint8_t{0}, uint8_t{1}, uint8_t{2}}) {
                            const Settings s = settings_of(r, fps, q, codec, 45);
                            const StreamEstimate e = stream_estimate(s, native, hevc_support);
                            const StreamParams p = stream_params_from_settings(s, "pw", 7, native, hevc_support != 0);
                            ASSERT_EQ(e.bitrate_kbps, p.bitrate_kbps);
                            ASSERT_EQ(e.hevc, p.codec == VideoCodec::Hevc);
                            ASSERT_EQ(e.fps, p.fps);
                            if (r == Resolution::Native) {
                                const DisplaySize d = native.value_or(kAssumedDisplaySize);
                                ASSERT_EQ(e.width, d.width);
                                ASSERT_EQ(e.height, d.height);
                            } else {
                                ASSERT_LE(e.width, p.width);
                                ASSERT_LE(e.height, p.height);
                            }
                            ++checked;
                        }
    EXPECT_EQ(checked, 5 * 7 * 5 * 3 * 3 * 3);
}

TEST(StreamEstimate, NativeSizeFromTheTypedDiscoveredHost) {
    AppFixture fx;
    AppHandle app = fx.make();
    apply_event(app,
                event::Devices{{device(kHostIp, 47900, {display(3, 3200, 1800, false), display(5, 3840, 2160, true)}),
                                device(kHostIp + 1, 47800, {display(1, 1920, 1080, false)})}});
    app->update([](AppState& s, AppContext&) {
        s.config.settings = settings_of(Resolution::Native, 30, Quality::Ultra);
        s.hevc_support = 1;
    });
    struct Row {
        const char* address;
        uint32_t display_id;
        uint32_t width, height;
    };
    const Row rows[] = {
        {" 192.168.1.20:47900 ", 3, 3200, 1800},  // the chosen display
        {"192.168.1.20:47900", 9, 3840, 2160},    // unknown id: the primary one
        {"192.168.1.20", 3, 2560, 1440},          // wrong port: not discovered
        {"192.168.1.21", 1, 1920, 1080},
        {"192.168.1.21", 4, 2560, 1440},  // no such display and none primary
        {"", 3, 2560, 1440},
        {"   ", 3, 2560, 1440},
    };
    for (const Row& row : rows) {
        app->update([&](AppState& s, AppContext&) { s.display_id = row.display_id; });
        const StreamEstimate e = stream_estimate(app->read(), row.address);
        EXPECT_EQ(e.width, row.width) << "'" << row.address << "' " << row.display_id;
        EXPECT_EQ(e.height, row.height) << "'" << row.address << "' " << row.display_id;
    }
    app->update([](AppState& s, AppContext&) { s.display_id = 3; });
    EXPECT_EQ(stream_estimate(app->read(), "192.168.1.20:47900").bitrate_kbps, 25'920u);
}

TEST(BitrateBox, TrimmedUnsignedTextHeldToTheRange) {
    struct Row {
        const char* text;
        std::optional<uint32_t> stored;
    };
    const Row rows[] = {
        {"45", 45},
        {"1", 2},
        {"0", 2},
        {"900", 400},
        {"+80", 80},
        {" 120 ", 120},
        {"400", 400},
        {"2", 2},
        {"4294967295", 400},
        {"4294967296", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"+", std::nullopt},
        {"abc", std::nullopt},
        {"-5", std::nullopt},
        {"4 5", std::nullopt},
        {"12a", std::nullopt},
        {"++3", std::nullopt},
        {"4.5", std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(custom_mbps_from_text(row.text), row.stored) << "'" << row.text << "'";
}

TEST(ConnectPanel, IdleConnectingConnectedTextsAndButton) {
    AppFixture fx;
    AppHandle app = fx.make();
    struct Row {
        const char* name;
        bool session;
        uint16_t port;
        bool connected;
        const char* status;
        PanelState state;
        const char* first_line;
        std::optional<std::string> status_line;
        const char* button_id;
        const char* button_label;
    };
    const Row rows[] = {
        {"idle", false, 0, false, "", PanelState::Idle, "预计 2560×1440 @ 120 fps  ·  H.264  ·  约 66 Mbit/s",
         std::nullopt, "connect", "连接"},
        {"connecting, default port", true, 47800, false, "", PanelState::Connecting, "正在连接 192.168.1.20…",
         std::nullopt, "disconnect", "取消"},
        {"connecting, other port", true, 47900, false, "", PanelState::Connecting, "正在连接 192.168.1.20:47900…",
         std::nullopt, "disconnect", "取消"},
        {"connecting with a status", true, 47800, false, "握手中", PanelState::Connecting, "正在连接 192.168.1.20…",
         "握手中", "disconnect", "取消"},
        {"connected", true, 47800, true, "", PanelState::Connected, "会话进行中", std::string(kSessionShortcuts),
         "disconnect", "断开"},
        {"connected with a status", true, 47800, true, "重连中", PanelState::Connected, "会话进行中", "重连中",
         "disconnect", "断开"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        app->update([&](AppState& s, AppContext&) {
            s.session.reset();
            if (!row.session) return;
            Session session;
            session.host = "192.168.1.20";
            session.port = row.port;
            session.connected = std::make_shared<std::atomic<bool>>(row.connected);
            session.status = std::make_shared<SessionHandles::Status>();
            session.status->text = row.status;
            s.session = std::move(session);
        });
        const ConnectPanelModel m = connect_panel_model(app->read(), "", false);
        EXPECT_EQ(m.state, row.state);
        EXPECT_EQ(m.form_enabled, !row.session);
        EXPECT_EQ(m.first_line, row.first_line);
        EXPECT_EQ(m.status_line, row.status_line);
        EXPECT_EQ(m.button_id, row.button_id);
        EXPECT_EQ(m.button_label, row.button_label);
    }
}

TEST(ConnectPanel, ChipsRowsAndNotice) {
    AppFixture fx;
    AppHandle app = fx.make();
    app->update([](AppState& s, AppContext&) {
        s.config.settings.fps = 75;
        s.config.settings.quality = Quality::Custom;
        s.session_notice = "密码错误 (wrong password)";
        s.session_notice_is_error = true;
    });
    ConnectPanelModel m = connect_panel_model(app->read(), "", true);
    EXPECT_FALSE(m.fps_chip);
    EXPECT_EQ(m.quality_chip, 4u);
    EXPECT_TRUE(m.show_bitrate_row);
    EXPECT_TRUE(m.show_display_row);
    EXPECT_EQ(m.notice, "密码错误 (wrong password)");
    EXPECT_TRUE(m.notice_is_error);

    app->update([](AppState& s, AppContext&) {
        s.config.settings.fps = 144;
        s.config.settings.quality = Quality::Smooth;
        s.session_notice.reset();
    });
    m = connect_panel_model(app->read(), "", false);
    EXPECT_EQ(m.fps_chip, 4u);
    EXPECT_EQ(m.quality_chip, 0u);
    EXPECT_FALSE(m.show_bitrate_row);
    EXPECT_FALSE(m.show_display_row);
    EXPECT_FALSE(m.notice);
}

}  // namespace
}  // namespace vesko::ui
