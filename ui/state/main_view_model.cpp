#include "ui/state/main_view_model.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/socket.h"

namespace vesko::ui {

namespace {

std::string_view os_tag(std::optional<uint8_t> os) {
    if (!os) return {};
    if (*os == 0) return "Mac";
    if (*os == 1) return "Windows";
    return {};
}

}  // namespace

const AppearanceEntry& appearance_entry(Appearance appearance) {
    const auto i = static_cast<size_t>(appearance);
    return kAppearances[i < kAppearances.size() ? i : 0];
}

std::string appearance_tooltip(Appearance appearance) {
    const AppearanceEntry& now = appearance_entry(appearance);
    return fmt::format("外观：{}（点击换成{}）", now.name, appearance_entry(now.next).name);
}

std::string target_text(std::string_view host, uint16_t port) {
    // A target on the default port is shown without ":port".
    if (port == kDefaultControlPort) return std::string(host);
    return fmt::format("{}:{}", host, port);
}

StatusBarModel status_bar_model(const AppState& app) {
    StatusBarModel m;
    if (app.host_backend) {
        if (!app.host_peer) {
            if (app.host_running)
                m.hosting = StatusLineModel{"允许被控 · 等待连接", DotColor::Success};
            else
                m.hosting = StatusLineModel{"未开启被控", DotColor::Muted};
        } else {
            const std::string& peer = *app.host_peer;
            const size_t cut = peer.find(" · ");
            m.hosting = StatusLineModel{fmt::format("被控中 · {}", peer.substr(0, cut)), DotColor::Success};
        }
    }
    if (app.session) {
        const std::string target = target_text(app.session->host, app.session->port);
        if (app.session->connected && app.session->connected->load())
            m.session = StatusLineModel{fmt::format("正在控制 {}", target), DotColor::Success};
        else
            m.session = StatusLineModel{fmt::format("正在连接 {}…", target), DotColor::Ring};
    }
    return m;
}

std::vector<SavedHost> undiscovered_saved_hosts(const std::vector<SavedHost>& hosts,
                                                const std::vector<DiscoveredDevice>& devices) {
    std::vector<SavedHost> out;
    for (const SavedHost& h : hosts) {
        const bool online = std::any_of(devices.begin(), devices.end(), [&](const DiscoveredDevice& d) {
            return ipv4_text(d.ip) == h.addr && d.tcp_port == h.port;
        });
        if (!online) out.push_back(h);
    }
    return out;
}

std::string found_subtitle(const DiscoveredDevice& d) {
    const std::string ip = ipv4_text(d.ip);
    std::string text;
    if (!d.local_link.empty() && !d.host_link.empty())
        text = fmt::format("{}  ·  本机{} → 对方{}", ip, d.local_link, d.host_link);
    else if (!d.local_link.empty())
        text = fmt::format("{}  ·  本机{}", ip, d.local_link);
    else if (!d.host_link.empty())
        text = fmt::format("{}  ·  对方{}", ip, d.host_link);
    else
        text = ip;
    if (d.displays.empty()) return text;
    auto shown = std::find_if(d.displays.begin(), d.displays.end(), [](const DisplayInfo& x) { return x.primary; });
    if (shown == d.displays.end()) shown = d.displays.begin();
    if (d.displays.size() == 1) return fmt::format("{}  ·  {}×{}", text, shown->width, shown->height);
    return fmt::format("{}  ·  {}×{}  ·  {} 个显示器", text, shown->width, shown->height, d.displays.size());
}

std::vector<DeviceRowModel> found_rows(const AppState& app) {
    std::vector<DeviceRowModel> rows;
    for (size_t i = 0; i < app.devices.size(); ++i) {
        const DiscoveredDevice& d = app.devices[i];
        DeviceRowModel r;
        r.id = fmt::format("found{}", i);
        r.title = d.name;
        r.subtitle = found_subtitle(d);
        r.tag = os_tag(d.os);
        r.prominent = true;
        r.address = ipv4_text(d.ip);
        r.port = d.tcp_port;
        rows.push_back(std::move(r));
    }
    return rows;
}

bool saved_host_online(const AppState& app, const SavedHost& h) {
    const auto same = [&](const std::pair<std::string, uint16_t>& t) {
        return t.first == h.addr && t.second == h.port;
    };
    if (std::any_of(app.answered_hosts.begin(), app.answered_hosts.end(), same)) return true;
    const Session* s = app.session ? &*app.session : nullptr;
    return s && s->host == h.addr && s->port == h.port && s->connected && s->connected->load();
}

std::vector<DeviceRowModel> recent_rows(const AppState& app) {
    std::vector<DeviceRowModel> rows;
    const auto hosts = undiscovered_saved_hosts(app.config.hosts, app.devices);
    for (size_t i = 0; i < hosts.size(); ++i) {
        const SavedHost& h = hosts[i];
        DeviceRowModel r;
        r.id = fmt::format("recent{}", i);
        r.title = h.name.empty() ? h.addr : h.name;
        const bool online = saved_host_online(app, h);
        r.subtitle = fmt::format("{}  ·  {}", target_text(h.addr, h.port), online ? "在线" : "离线或未响应");
        r.tag = os_tag(h.os);
        r.prominent = online;
        r.address = h.addr;
        r.port = h.port;
        rows.push_back(std::move(r));
    }
    return rows;
}

bool row_selected(const DeviceRowModel& row, std::string_view address_text) {
    const auto typed = parse_host_port(address_text);
    return typed && typed->first == row.address && typed->second == row.port;
}

RefreshButtonModel refresh_button_model(const AppState& app) {
    RefreshButtonModel m;
    m.loading = app.scanning;
    m.label = app.scanning ? "正在搜索" : "刷新";
    m.enabled = !app.scanning && !app.session;
    return m;
}

}  // namespace vesko::ui
