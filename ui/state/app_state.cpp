#include "ui/state/app_state.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/base/parse.h"
#include "core/base/socket.h"
#include "core/config/host_password.h"
#include "core/viewer/connect_errors.h"
#include "platform/data_protection.h"

namespace vesko::ui {

namespace {

constexpr std::string_view kNoticeNoAddress = "请输入被控端的 IP 地址，或在上方选择设备";
constexpr std::string_view kNoticeNoPassword = "请输入密码（被控端的「本机」页或菜单栏 / 托盘图标里可以看到）";
constexpr std::string_view kNoticeSessionEnded = "会话已结束";

// At least one digit, an optional leading '+', nothing else, at most 65535.
std::optional<uint16_t> parse_port(std::string_view text) {
    auto port = parse_unsigned<uint16_t>(text);
    if (!port) return std::nullopt;
    return *port;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether check holds for every piece of text between dots, an empty piece included.
template <class Check>
bool every_dot_part(std::string_view text, Check check) {
    size_t start = 0;
    while (start <= text.size()) {
        const size_t dot = std::min(text.find('.', start), text.size());
        if (!check(text.substr(start, dot - start))) return false;
        start = dot + 1;
    }
    return true;
}

// Dots and digits only: four numbers 0..255 without leading zeros (which the resolver
// would read as octal).
bool is_dotted_quad(std::string_view text) {
    int parts = 0;
    const bool numbers = every_dot_part(text, [&](std::string_view part) {
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return false;
        ++parts;
        return std::stoi(std::string(part)) <= 255;
    });
    return numbers && parts == 4;
}

// Letters, digits and hyphens in labels of 1..63 between dots, none starting or ending with a
// hyphen, 253 characters at most; one dot may end it.
bool is_host_name(std::string_view text) {
    if (!text.empty() && text.back() == '.') text.remove_suffix(1);
    if (text.empty() || text.size() > 253) return false;
    return every_dot_part(text, [](std::string_view label) {
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        return std::all_of(label.begin(), label.end(),
                           [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
    });
}

}  // namespace

std::optional<std::string> address_problem(std::string_view host) {
    if (host.empty()) return std::string(kNoticeNoAddress);
    if (std::all_of(host.begin(), host.end(), is_digit)) {
        // Most often a password typed into the wrong box.
        return fmt::format("「{}」不是 IP 地址：IP 地址是用点隔开的四个数，如 192.168.1.20（密码请填在密码框里）",
                           host);
    }
    if (std::all_of(host.begin(), host.end(), [](char c) { return is_digit(c) || c == '.'; })) {
        if (is_dotted_quad(host)) return std::nullopt;
        return fmt::format("「{}」不是有效的 IP 地址：应是用点隔开的四个 0–255 的数，如 192.168.1.20", host);
    }
    if (is_host_name(host)) return std::nullopt;
    return fmt::format("「{}」不是有效的地址：请输入 IP 地址（如 192.168.1.20）或主机名（字母、数字、连字符和点）",
                       host);
}

std::optional<std::pair<std::string, uint16_t>> parse_host_port(std::string_view text) {
    text = trim_blanks(text);
    if (text.empty()) return std::nullopt;
    if (std::count(text.begin(), text.end(), ':') == 1) {
        const size_t colon = text.find(':');
        if (auto port = parse_port(text.substr(colon + 1))) return std::pair{std::string(text.substr(0, colon)), *port};
    }
    return std::pair{std::string(text), kDefaultControlPort};
}

AppDeps system_app_deps() {
    AppDeps deps;
    auto protection = std::shared_ptr<DataProtection>(user_data_protection());
    deps.load_config = [protection] { return load_config(*protection); };
    deps.save_config = [protection](const Config& config) { save_config(config, *protection); };
    deps.spawn = system_spawner();
    deps.discovery = system_discovery_io();
    deps.unix_now = [] { return unix_time_secs(); };
    deps.local_links = [] { return vesko::local_links(); };
    deps.new_password = [] { return new_host_password(); };
    return deps;
}

size_t UiEventTask::drain() {
    wake_->drain_queued.store(false);
    size_t applied = 0;
    while (rx_.valid()) {
        auto next = rx_.try_recv();
        if (!next) break;
        auto app = app_.lock();
        if (!app) {
            rx_ = Receiver<UiEvent>();  // later posts fail and are dropped by their senders
            break;
        }
        app->update([&](AppState& state, AppContext& cx) {
            state.handle_event(std::move(*next), cx);
            cx.notify();
        });
        ++applied;
    }
    return applied;
}

AppHandle AppState::create(AppServices services, AppDeps deps) {
    return AppModel::create([&](AppWeak self) {
        AppState state;
        auto [tx, rx] = make_channel<UiEvent>();
        auto wake = std::make_shared<UiWake>();
        state.event_task = std::make_shared<UiEventTask>(std::move(rx), wake, self);
        if (deps.executor) {
            wake->wake = [executor = std::weak_ptr<UiExecutor>(deps.executor),
                          task = std::weak_ptr<UiEventTask>(state.event_task)] {
                if (auto e = executor.lock()) {
                    e->post([task] {
                        if (auto t = task.lock()) t->drain();
                    });
                }
            };
        }
        state.events_tx = UiEventSender(std::move(tx), wake);
        state.device_name = std::move(services.device_name);
        state.hevc_probe = std::move(services.hevc_probe);
        state.run_session = std::move(services.run_session);
        state.host_backend = std::move(services.host_backend);
        if (deps.load_config) state.config = deps.load_config();
        if (deps.spawn) {
            DiscoveryShared shared{state.discovery_paused, state.probe_targets, state.rescan_requested};
            // A discovery thread that cannot start leaves the list empty; nothing to tell the user.
            (void)deps.spawn("discovery", [shared, tx = state.events_tx, io = deps.discovery] {
                discovery_loop(shared, tx, kDiscoveryPort, io);
            });
        }
        state.refresh_probe_targets();
        state.deps = std::move(deps);
        return state;
    });
}

void AppState::refresh_probe_targets() {
    std::vector<std::pair<std::string, uint16_t>> targets;
    targets.reserve(config.hosts.size());
    for (const SavedHost& h : config.hosts) targets.emplace_back(h.addr, h.port);
    probe_targets->replace(std::move(targets));
}

void AppState::handle_event(UiEvent event, AppContext& cx) {
    std::visit(
        [&](auto&& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, event::Devices>) {
                devices = std::move(e.devices);
                answered_hosts = std::move(e.answered);
            } else if constexpr (std::is_same_v<E, event::Scanning>) {
                scanning = e.active;
            } else if constexpr (std::is_same_v<E, event::HevcSupport>) {
                hevc_support = e.supported ? 1 : 0;
            } else if constexpr (std::is_same_v<E, event::SessionSignal>) {
                if (session && session->connected->load()) ++session_events;
            } else if constexpr (std::is_same_v<E, event::SessionEnded>) {
                on_session_ended(std::move(e.result), cx);
            } else if constexpr (std::is_same_v<E, event::HostStatus>) {
                host_peer = std::move(e.peer);
            } else if constexpr (std::is_same_v<E, event::Tray>) {
                on_tray(e.command, cx);
            }
        },
        std::move(event));
}

void AppState::on_session_ended(SessionResult result, AppContext& cx) {
    if (!session) return;
    Session ended = std::move(*session);
    session.reset();
    config.settings = result.settings;
    if (result.host_name) {
        SavedHost entry;
        entry.addr = ended.host;
        entry.port = ended.port;
        entry.name = *result.host_name;
        entry.password = ended.remember ? ended.password : std::string();
        entry.display_id = result.display_id;
        entry.last_used = deps.unix_now ? deps.unix_now() : 0;
        entry.os = result.os;
        remember_host(config.hosts, std::move(entry));
        display_id = result.display_id;
        refresh_probe_targets();
    }
    save();
    if (result.cancelled) {
        session_notice = std::string(connect_failure_advice(ConnectFailure::Cancelled));
        session_notice_is_error = false;
    } else if (result.error) {
        session_notice = *result.error;
        session_notice_is_error = true;
    } else {
        session_notice = std::string(kNoticeSessionEnded);
        session_notice_is_error = false;
    }
    ++session_events;
    discovery_paused->store(false);
    rescan_requested->store(true);
    if (quit_requested) finish_quit(cx);
}

void AppState::choose_saved_host(const SavedHost* saved, AppContext& cx) {
    display_id = saved ? saved->display_id : 0;
    // A password kept unread stays remembered, so that the one entered next replaces it.
    remember_password = saved == nullptr || !saved->password.empty() || saved->password_unreadable();
    session_notice.reset();
    if (saved != nullptr && saved->password_unreadable()) {
        session_notice = std::string(kNoticeSavedPasswordUnreadable);
        session_notice_is_error = true;
    }
    cx.notify();
}

void AppState::on_tray(TrayCommand command, AppContext& cx) {
    // Quitting has stopped what it stops and saves the settings as they were when it began.
    if (quit_requested || quit_done) return;
    switch (command) {
        case TrayCommand::Open:
            cx.defer([open = hooks.open_main_window] {
                if (open) open();
            });
            break;
        case TrayCommand::ToggleHosting: set_host_enabled(!host_running, cx); break;
        case TrayCommand::CopyShareText:
            if (hooks.set_clipboard) hooks.set_clipboard(share_text());
            break;
        case TrayCommand::Disconnect:
            if (session) session->stop->store(true);
            if (host_peer && host_backend) host_backend->disconnect();
            break;
        case TrayCommand::Quit: shutdown_and_quit(cx); break;
    }
}

void AppState::shutdown_and_quit(AppContext& cx) {
    if (quit_requested || quit_done) return;
    if (session) session->stop->store(true);
    if (host_running && host_backend) host_backend->stop();
    // The session hands back its settings and host only in SessionEnded; quitting before
    // it arrives would lose them. Wait for it, but not for ever.
    if (session && deps.executor) {
        quit_requested = true;
        deps.executor->post_after(kQuitSessionWait, [weak = cx.weak()] {
            if (auto app = weak.lock()) app->update([](AppState& s, AppContext& c) { s.finish_quit(c); });
        });
        return;
    }
    finish_quit(cx);
}

void AppState::finish_quit(AppContext& cx) {
    if (quit_done) return;
    quit_done = true;
    quit_requested = false;
    save();
    cx.defer([quit = hooks.quit] {
        if (quit) quit();
    });
}

void AppState::on_main_window_closed(AppContext& cx) {
    // Without a tray icon nothing would be left on screen to reach the application by.
    if (!config.ui.close_to_tray || !tray_shown) shutdown_and_quit(cx);
}

const DiscoveredDevice* AppState::find_device(std::string_view host, uint16_t port) const {
    for (const DiscoveredDevice& d : devices) {
        if (ipv4_text(d.ip) == host && d.tcp_port == port) return &d;
    }
    return nullptr;
}

void AppState::connect(std::string_view address, std::string_view password, AppContext& cx) {
    if (session) return;
    auto target = parse_host_port(address);
    if (!target) {
        session_notice = std::string(kNoticeNoAddress);
        session_notice_is_error = true;
        return;
    }
    if (auto problem = address_problem(target->first)) {
        session_notice = std::move(*problem);
        session_notice_is_error = true;
        return;
    }
    if (password.empty()) {
        session_notice = std::string(kNoticeNoPassword);
        session_notice_is_error = true;
        return;
    }
    std::optional<DisplaySize> native;
    if (const DiscoveredDevice* device = find_device(target->first, target->second)) {
        auto it = std::find_if(device->displays.begin(), device->displays.end(),
                               [&](const DisplayInfo& d) { return d.id == display_id; });
        if (it == device->displays.end())
            it = std::find_if(device->displays.begin(), device->displays.end(),
                              [](const DisplayInfo& d) { return d.primary; });
        if (it != device->displays.end()) native = DisplaySize{it->width, it->height};
    }
    SessionParams params;
    params.host = target->first;
    params.port = target->second;
    params.password = std::string(password);
    params.settings = config.settings;
    params.native_size = native;
    params.display_id = display_id;
    params.hevc_ok = hevc_support != 0;
    start_session(std::move(params), remember_password, cx);
}

void AppState::start_session(SessionParams params, bool remember, AppContext& cx) {
    SessionHandles handles;
    handles.event_sink = std::make_shared<std::function<void()>>(session_event_sink(events_tx));
    Session record;
    record.host = params.host;
    record.password = params.password;
    record.port = params.port;
    record.remember = remember;
    record.stop = handles.stop;
    record.connected = handles.connected;
    record.status = handles.status;
    record.event_sink = handles.event_sink;
    Status started = deps.spawn ? deps.spawn("session",
                                             [params = std::move(params), run = run_session,
                                              handles = std::move(handles), tx = events_tx]() mutable {
                                                 session_thread_main(std::move(params), std::move(run),
                                                                     std::move(handles), std::move(tx));
                                             })
                                : fail("no thread spawner");
    if (!started) {
        session_notice = fmt::format("无法启动会话线程：{}", started.error().full());
        session_notice_is_error = true;
        cx.notify();
        return;
    }
    save();
    discovery_paused->store(true);
    session_notice.reset();
    session = std::move(record);
    cx.notify();
}

void AppState::start_host(AppContext& cx) {
    if (!host_backend) return;
    if (config.host.password.empty() && deps.new_password) {
        config.host.password = deps.new_password();
        // Saved at once: a kill before the next save would lose the password already shown
        // to the person connecting, and the next start would draw another.
        save();
    }
    Status started = host_backend->start(config.host.port, config.host.password, host_status_sink(events_tx));
    if (started) {
        host_running = true;
        host_error.reset();
    } else {
        host_running = false;
        host_error = started.error().full();
    }
    cx.notify();
}

void AppState::set_host_enabled(bool on, AppContext& cx) {
    if (on == host_running) return;
    bool outcome = false;
    if (on) {
        start_host(cx);
        outcome = host_running;
    } else {
        if (host_backend) host_backend->stop();
        host_running = false;
        host_peer.reset();
        host_error.reset();
    }
    config.host.enabled = outcome;
    save();
    cx.notify();
}

void AppState::renew_password(AppContext& cx) {
    if (deps.new_password) config.host.password = deps.new_password();
    if (host_backend) host_backend->set_password(config.host.password);
    save();
    cx.notify();
}

void AppState::forget_host(std::string_view addr, uint16_t port, AppContext& /*cx*/) {
    std::erase_if(config.hosts, [&](const SavedHost& h) { return h.addr == addr && h.port == port; });
    refresh_probe_targets();
    save();
}

std::vector<LocalAddress> AppState::local_addresses() const {
    std::vector<LocalAddress> out;
    if (!deps.local_links) return out;
    for (const auto& [ip, kind] : deps.local_links()) out.push_back({ipv4_text(ip), link_label(kind)});
    return out;
}

std::string AppState::share_text() const {
    const auto addresses = local_addresses();
    std::string address = "（无网络）";
    if (!addresses.empty()) {
        address = addresses.front().address;
        if (config.host.port != kDefaultControlPort) address += fmt::format(":{}", config.host.port);
    }
    return fmt::format("vesko {}  地址 {}  密码 {}", device_name, address, config.host.password);
}

void AppState::start_background(std::optional<SessionParams> auto_connect, AppContext& cx) {
    if (deps.spawn && hevc_probe) {
        // A probe that cannot start leaves hevc_support at "no answer yet", which counts as yes.
        (void)deps.spawn("hevc-probe", [probe = hevc_probe, tx = events_tx] { hevc_probe_thread_main(probe, tx); });
    }
    if (config.host.enabled) start_host(cx);
    if (auto_connect) start_session(std::move(*auto_connect), true, cx);
}

HostStatusSink host_status_sink(UiEventSender tx) {
    return [tx = std::move(tx)](std::optional<std::string> peer) { tx.post(event::HostStatus{std::move(peer)}); };
}

std::function<void()> session_event_sink(UiEventSender tx) {
    return [tx = std::move(tx)] { tx.post(event::SessionSignal{}); };
}

}  // namespace vesko::ui
