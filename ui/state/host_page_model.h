// What the this-machine page shows, read from AppState at each render: the hosting switch and
// status line, the connection details a viewer needs, and the password as shown or masked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/state/app_state.h"

namespace vesko::ui {

inline constexpr std::string_view kHostStatusOff = "未开启：其他设备无法控制这台电脑";
inline constexpr std::string_view kHostStatusWaiting = "正在等待连接";
inline constexpr std::string_view kNoNetwork = "（没有可用的网络）";
inline constexpr std::string_view kPasswordMask = "••••••";
inline constexpr std::string_view kFirewallNote =
    "第一次开启时防火墙可能会询问是否允许 vesko 访问网络，请勾选「专用网络」并允许。";
inline constexpr std::string_view kNoHostBackendText =
    "这台电脑上的「允许被控」将在下一版加入（目前请使用 vesko-host）。";

enum class HostStatus { Off, Waiting, Controlled };

struct HostAddressRow {
    std::string text;      // the address, with ":port" unless the port is the default one
    std::string_view tag;  // the link's tag; empty: no tag
    bool operator==(const HostAddressRow&) const = default;
};

struct HostPageModel {
    bool switch_on = false;
    HostStatus status = HostStatus::Off;
    std::string status_text;
    bool show_disconnect = false;  // the "host-disconnect" button beside the status
    std::optional<std::string> error;
    std::string device_name;
    std::vector<HostAddressRow> addresses;  // empty: kNoNetwork is shown instead
    std::string ports_text;
    std::string password_text;
    std::string_view show_icon;   // the show/hide button's icon
    std::string_view show_label;  // "显示" or "隐藏"
};

// The port row. The UDP ports sit one and two above the control port; they are computed past
// 16 bits so that a port at the top of the range shows a port the host will refuse, not a
// wrapped-around small one.
std::string host_ports_text(uint16_t port);

// Empty for an empty password; else the password when visible, else always six bullets so
// that the mask gives away nothing of its length.
std::string host_password_text(std::string_view password, bool visible);

HostPageModel host_page_model(const AppState& app, bool password_visible);

}  // namespace vesko::ui
