#include "ui/state/host_page_model.h"

#include <fmt/format.h>

namespace vesko::ui {

std::string host_ports_text(uint16_t port) {
    const uint32_t tcp = port;
    return fmt::format("TCP {} / UDP {}（发现 {}）", tcp, tcp + 1, tcp + 2);
}

std::string host_password_text(std::string_view password, bool visible) {
    if (password.empty()) return {};
    return visible ? std::string(password) : std::string(kPasswordMask);
}

HostPageModel host_page_model(const AppState& app, bool password_visible) {
    HostPageModel m;
    m.switch_on = app.host_running;
    if (app.host_peer) {
        m.status = HostStatus::Controlled;
        m.status_text = fmt::format("正在被控制：{}", *app.host_peer);
        m.show_disconnect = true;
    } else if (app.host_running) {
        m.status = HostStatus::Waiting;
        m.status_text = std::string(kHostStatusWaiting);
    } else {
        m.status_text = std::string(kHostStatusOff);
    }
    m.error = app.host_error;
    m.device_name = app.device_name;

    const uint16_t port = app.config.host.port;
    for (const LocalAddress& a : app.local_addresses()) {
        m.addresses.push_back(
            {port == kDefaultControlPort ? a.address : fmt::format("{}:{}", a.address, port), a.link});
    }
    m.ports_text = host_ports_text(port);
    m.password_text = host_password_text(app.config.host.password, password_visible);
    m.show_icon = password_visible ? "icons/eye-off.svg" : "icons/eye.svg";
    m.show_label = password_visible ? "隐藏" : "显示";
    return m;
}

}  // namespace vesko::ui
