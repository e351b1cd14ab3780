// What the main window's frame and devices page show, read from AppState at each render: the
// breadcrumb, the appearance button, the navigation, the two status lines of the status bar,
// and the rows of found and recently used hosts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config.h"
#include "ui/state/app_state.h"

namespace vesko::ui {

struct PageEntry {
    std::string_view label;  // also the breadcrumb's last part
    std::string_view nav_id;
    std::string_view icon;
};

// Index = Page value.
inline constexpr std::array<PageEntry, 4> kPages = {{
    {"设备", "nav-devices", "icons/monitor.svg"},
    {"本机", "nav-host", "icons/screen-share.svg"},
    {"设置", "nav-settings", "icons/settings.svg"},
    {"关于", "nav-about", "icons/info.svg"},
}};

struct AppearanceEntry {
    std::string_view name;
    std::string_view icon;
    Appearance next;
};

// Index = Appearance value.
inline constexpr std::array<AppearanceEntry, 3> kAppearances = {{
    {"跟随系统", "icons/sun-moon.svg", Appearance::Light},
    {"浅色", "icons/sun.svg", Appearance::Dark},
    {"深色", "icons/moon.svg", Appearance::System},
}};

inline constexpr std::string_view kVersionText = "v0.3.0";

const AppearanceEntry& appearance_entry(Appearance appearance);
// "外观：{}（点击换成{}）".
std::string appearance_tooltip(Appearance appearance);

// "host" on the default port, else "host:port".
std::string target_text(std::string_view host, uint16_t port);

// The colour a status dot takes, as a theme key and an opacity factor.
enum class DotColor { Success, Ring, Muted };

struct StatusLineModel {
    std::string text;
    DotColor dot = DotColor::Success;
    bool operator==(const StatusLineModel&) const = default;
};

// Alpha factor of a muted status dot in the status bar and of a recent row's dot.
inline constexpr double kStatusBarMutedAlpha = 0.6;
inline constexpr double kRecentDotAlpha = 0.5;

struct StatusBarModel {
    std::optional<StatusLineModel> hosting;
    std::optional<StatusLineModel> session;
};

StatusBarModel status_bar_model(const AppState& app);

inline constexpr std::string_view kLanTitle = "局域网设备";
inline constexpr std::string_view kLanSubtitle = "同一局域网里打开了 vesko、允许被控的电脑会出现在这里";
inline constexpr std::string_view kSearchingText =
    "正在搜索局域网里的设备…  请确认对方已打开 vesko 并允许被控，两台电脑在同一局域网。也可以在下面直接输入 IP。";
inline constexpr std::string_view kRecentLabel = "最近连接";
inline constexpr std::string_view kConnectLabel = "连接";
inline constexpr std::string_view kForgetTooltip = "从列表中删除最近连接";

// One entry of the found or the recent list: what the row shows and what a click passes on.
struct DeviceRowModel {
    std::string id;  // "found0", "recent1", ...
    std::string title;
    std::string subtitle;
    std::string_view tag;   // "Mac", "Windows" or empty
    bool prominent = true;  // online: found rows and recent hosts that answer; the rest are dimmed
    std::string address;    // what a click fills in
    uint16_t port = 0;
    bool operator==(const DeviceRowModel&) const = default;
};

// The saved hosts no discovered device matches (by dotted address and port), in stored order.
std::vector<SavedHost> undiscovered_saved_hosts(const std::vector<SavedHost>& hosts,
                                                const std::vector<DiscoveredDevice>& devices);

std::string found_subtitle(const DiscoveredDevice& device);
std::vector<DeviceRowModel> found_rows(const AppState& app);
// A saved host the found list does not show is online when it answered its direct probe (a
// host on this PC, which the found list leaves out, does) or the session is connected to it.
bool saved_host_online(const AppState& app, const SavedHost& host);
std::vector<DeviceRowModel> recent_rows(const AppState& app);

// Whether the typed address names a row's host and port.
bool row_selected(const DeviceRowModel& row, std::string_view address_text);

struct RefreshButtonModel {
    std::string_view label;  // "刷新" or "正在搜索"
    bool loading = false;
    bool enabled = true;
};

RefreshButtonModel refresh_button_model(const AppState& app);

}  // namespace vesko::ui
