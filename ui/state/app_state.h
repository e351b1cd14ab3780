// The desktop application's single state record, the operations behind the user's actions
// and the handling of every UiEvent. AppState lives in an ModelStore on the UI thread; views and
// the tray read it, handlers change it inside updates, other threads post UiEvents.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/config.h"
#include "core/protocol/discovery.h"
#include "core/protocol/ports.h"
#include "core/services/app_services.h"
#include "ui/state/background.h"
#include "ui/state/model_store.h"
#include "ui/state/ui_events.h"

namespace vesko::ui {

inline constexpr std::string_view kNoticeSavedPasswordUnreadable = "保存的密码无法读取，请重新输入密码";

// How long quitting waits for a stopped session to hand back its settings.
inline constexpr std::chrono::milliseconds kQuitSessionWait{3000};

// Where the UI thread's work is scheduled. post may be called from any thread.
class UiExecutor {
public:
    virtual ~UiExecutor() = default;
    virtual void post(std::function<void()> task) = 0;
    // UI thread only: task runs on the UI thread after delay.
    virtual void post_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

// What AppState asks of the UI toolkit; each may be empty (then nothing happens).
struct UiHooks {
    std::function<void()> open_main_window;
    std::function<void()> quit;
    std::function<void(const std::string&)> set_clipboard;
};

// Everything AppState reaches outside itself, injectable for tests.
struct AppDeps {
    std::function<Config()> load_config;
    std::function<void(const Config&)> save_config;
    Spawner spawn;
    DiscoveryIo discovery;
    std::function<uint64_t()> unix_now;
    std::function<std::vector<std::pair<uint32_t, uint8_t>>()> local_links;
    std::function<std::string()> new_password;
    std::shared_ptr<UiExecutor> executor;  // drains the event channel; quit's wait timer
};

// The real config.json, threads, network, clock and password draw; executor left empty.
AppDeps system_app_deps();

// The running viewer session as the UI keeps it.
struct Session {
    std::string host;
    std::string password;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> connected;
    std::shared_ptr<SessionHandles::Status> status;
    std::shared_ptr<std::function<void()>> event_sink;
    uint16_t port = 0;
    bool remember = false;
};

struct LocalAddress {
    std::string address;    // dotted decimal
    std::string_view link;  // "有线", "Wi-Fi" or empty
};

class AppState;
using AppModel = ModelStore<AppState>;
using AppHandle = std::shared_ptr<AppModel>;
using AppWeak = std::weak_ptr<AppModel>;
using AppContext = AppModel::Context;

// Applies the UI event channel on the UI thread, one update and notify per event. Owned by
// AppState (its `event_task`); a drain after AppState has gone drops what is queued.
class UiEventTask {
public:
    UiEventTask(Receiver<UiEvent> rx, std::shared_ptr<UiWake> wake, AppWeak app)
        : rx_(std::move(rx)), wake_(std::move(wake)), app_(std::move(app)) {}
    // Applies every queued event; returns how many were applied.
    size_t drain();

private:
    Receiver<UiEvent> rx_;
    std::shared_ptr<UiWake> wake_;
    AppWeak app_;
};

class AppState {
public:
    // AppState::new inside a new store: the channel and its task, config, the discovery thread.
    static AppHandle create(AppServices services, AppDeps deps);

    // --- from AppServices
    std::string device_name;
    std::shared_ptr<HevcProbe> hevc_probe;
    std::shared_ptr<RunSession> run_session;
    std::shared_ptr<HostBackend> host_backend;  // null: every hosting action does nothing

    Config config;
    std::vector<DiscoveredDevice> devices;
    // Saved hosts that answered the last round's direct probe (event::Devices).
    std::vector<std::pair<std::string, uint16_t>> answered_hosts;
    std::optional<Session> session;
    std::optional<std::string> session_notice;
    bool session_notice_is_error = false;
    std::optional<std::string> host_peer;
    std::optional<std::string> host_error;
    std::shared_ptr<UiEventTask> event_task;
    std::shared_ptr<std::atomic<bool>> discovery_paused = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> rescan_requested = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<ProbeTargets> probe_targets = std::make_shared<ProbeTargets>();
    uint64_t session_events = 0;
    UiEventSender events_tx;
    uint32_t display_id = 0;
    bool scanning = true;
    bool remember_password = true;
    bool host_running = false;
    uint8_t hevc_support = 2;
    Page page = Page::Devices;

    // --- this program's own
    AppDeps deps;
    UiHooks hooks;
    bool tray_shown = false;      // the tray icon is up: closing the window may keep running
    bool quit_requested = false;  // waiting for the stopped session's end before quitting
    bool quit_done = false;

    void handle_event(UiEvent event, AppContext& cx);

    void connect(std::string_view address, std::string_view password, AppContext& cx);
    void start_session(SessionParams params, bool remember, AppContext& cx);
    void start_host(AppContext& cx);
    void set_host_enabled(bool on, AppContext& cx);
    void renew_password(AppContext& cx);
    void forget_host(std::string_view addr, uint16_t port, AppContext& cx);
    // A saved host, or none, filled into the connect form: its display, whether its password
    // is remembered, and the notice that its saved password could not be read.
    void choose_saved_host(const SavedHost* saved, AppContext& cx);
    std::string share_text() const;
    const DiscoveredDevice* find_device(std::string_view host, uint16_t port) const;
    std::vector<LocalAddress> local_addresses() const;

    // Start-up's background work: hevc-probe, hosting when enabled, the auto-connect session.
    void start_background(std::optional<SessionParams> auto_connect, AppContext& cx);
    // The tray's quit and closing the main window with close_to_tray off: stop the session
    // and hosting, then save and quit once the session has handed back its settings.
    void shutdown_and_quit(AppContext& cx);
    // The main window's close button.
    void on_main_window_closed(AppContext& cx);

    void save() const {
        if (deps.save_config) deps.save_config(config);
    }

private:
    void on_session_ended(SessionResult result, AppContext& cx);
    void on_tray(TrayCommand command, AppContext& cx);
    void finish_quit(AppContext& cx);
    void refresh_probe_targets();
};

// (host, port) of an address text; port kDefaultControlPort unless exactly one ':' precedes a valid u16.
std::optional<std::pair<std::string, uint16_t>> parse_host_port(std::string_view text);
// What is wrong with the host part of an address text, told to the user; none for a dotted
// quad or a host name. A bare number such as "141569" is neither, though the resolver
// would take it as an IPv4 number.
std::optional<std::string> address_problem(std::string_view host);

}  // namespace vesko::ui
