#include "ui/state/host_page_model.h"

#include <gtest/gtest.h>

#include "ui/state/tests/support/app_fakes.h"

namespace vesko::ui {
namespace {

using testing::AppFixture;

TEST(HostPorts, UdpPortsComputedPastSixteenBits) {
    struct Row {
        uint16_t port;
        const char* text;
    };
    const Row rows[] = {
        {47800, "TCP 47800 / UDP 47801（发现 47802）"},
        {47810, "TCP 47810 / UDP 47811（发现 47812）"},
        // At the top of the range the UDP ports do not wrap to 0 and 1.
        {65534, "TCP 65534 / UDP 65535（发现 65536）"},
        {65535, "TCP 65535 / UDP 65536（发现 65537）"},
        {0, "TCP 0 / UDP 1（发现 2）"},
    };
    for (const Row& row : rows) EXPECT_EQ(host_ports_text(row.port), row.text) << row.port;
}

TEST(HostPassword, MaskedAlwaysSixBulletsEmptyStaysEmpty) {
    struct Row {
        const char* password;
        bool visible;
        const char* text;
    };
    const Row rows[] = {
        {"", false, ""},          {"", true, ""}, {"a", false, "••••••"}, {"123456789012", false, "••••••"},
        {"k3y-9", true, "k3y-9"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(host_password_text(row.password, row.visible), row.text) << row.password << " " << row.visible;
}

TEST(HostPageModel, StatusLinesAddressesAndShowButton) {
    AppFixture fx;
    fx.links = {{0x0A000005, 1}, {0xC0A80102, 2}, {0xC0A80202, 0}};
    AppHandle app = fx.make();
    struct Row {
        bool running;
        std::optional<std::string> peer;
        std::optional<std::string> error;
        HostStatus status;
        const char* text;
        bool disconnect;
    };
    const Row rows[] = {
        {false, std::nullopt, std::nullopt, HostStatus::Off, "未开启：其他设备无法控制这台电脑", false},
        {true, std::nullopt, std::nullopt, HostStatus::Waiting, "正在等待连接", false},
        {true, "mac-mini", std::nullopt, HostStatus::Controlled, "正在被控制：mac-mini", true},
        // A peer with hosting not marked running still shows the controlled line, switch off.
        {false, "mac-mini", std::nullopt, HostStatus::Controlled, "正在被控制：mac-mini", true},
        {false, std::nullopt, "TCP 47800: address in use", HostStatus::Off, "未开启：其他设备无法控制这台电脑", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        app->update([&](AppState& s, AppContext&) {
            s.host_running = row.running;
            s.host_peer = row.peer;
            s.host_error = row.error;
        });
        const HostPageModel m = host_page_model(app->read(), false);
        EXPECT_EQ(m.switch_on, row.running);
        EXPECT_EQ(m.status, row.status);
        EXPECT_EQ(m.status_text, row.text);
        EXPECT_EQ(m.show_disconnect, row.disconnect);
        EXPECT_EQ(m.error, row.error);
    }

    app->update([](AppState& s, AppContext&) {
        s.config.host.port = 47800;
        s.config.host.password = "k3y-9";
    });
    HostPageModel m = host_page_model(app->read(), false);
    const std::vector<HostAddressRow> bare = {{"10.0.0.5", "有线"}, {"192.168.1.2", "Wi-Fi"}, {"192.168.2.2", ""}};
    EXPECT_EQ(m.addresses, bare);
    EXPECT_EQ(m.password_text, "••••••");
    EXPECT_EQ(m.show_label, "显示");
    EXPECT_EQ(m.show_icon, "icons/eye.svg");

    app->update([](AppState& s, AppContext&) { s.config.host.port = 47810; });
    m = host_page_model(app->read(), true);
    EXPECT_EQ(m.addresses.at(0).text, "10.0.0.5:47810");
    EXPECT_EQ(m.ports_text, "TCP 47810 / UDP 47811（发现 47812）");
    EXPECT_EQ(m.password_text, "k3y-9");
    EXPECT_EQ(m.show_label, "隐藏");
    EXPECT_EQ(m.show_icon, "icons/eye-off.svg");
}

TEST(HostPageModel, NoNetworkLeavesNoAddressRows) {
    AppFixture fx;
    fx.links = {};
    AppHandle app = fx.make();
    EXPECT_TRUE(host_page_model(app->read(), false).addresses.empty());
}

}  // namespace
}  // namespace vesko::ui
