#include "ui/state/tests/support/app_fakes.h"

#include <algorithm>

#include <fmt/format.h>

namespace vesko::ui::testing {

void FakeExecutor::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        ++posted_;
    }
    ready_.notify_all();
}

void FakeExecutor::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
    timers_.emplace_back(now_ + delay, std::move(task));
}

size_t FakeExecutor::run_pending() {
    size_t ran = 0;
    while (true) {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) return ran;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
        ++ran;
    }
}

size_t FakeExecutor::run_until_posted(std::chrono::milliseconds timeout) {
    {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, timeout, [&] { return !tasks_.empty(); });
    }
    return run_pending();
}

void FakeExecutor::advance(std::chrono::milliseconds by) {
    now_ += by;
    while (true) {
        auto due = std::find_if(timers_.begin(), timers_.end(), [&](const auto& t) { return t.first <= now_; });
        if (due == timers_.end()) break;
        auto task = std::move(due->second);
        timers_.erase(due);
        task();
    }
}

size_t FakeExecutor::posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
}

Status RecordingBackend::start(uint16_t port, std::string password, HostStatusSink status_sink) {
    calls.push_back(fmt::format("start {} {}", port, password));
    if (store) stored_password_at_start.push_back(store->stored.host.password);
    if (fail_with) return fail(*fail_with);
    sink = std::move(status_sink);
    return {};
}

Spawner FakeSpawner::spawner() {
    return [this](std::string_view name, std::function<void()> body) -> Status {
        names.emplace_back(name);
        if (mode == Mode::Fail || std::find(refuse.begin(), refuse.end(), name) != refuse.end())
            return fail("Resource temporarily unavailable (os error 11)");
        if (mode == Mode::Thread) {
            threads.emplace_back(std::move(body));
        } else {
            held.emplace_back(std::string(name), std::move(body));
        }
        return {};
    };
}

bool FakeSpawner::run_held(const std::string& name) {
    auto it = std::find_if(held.begin(), held.end(), [&](const auto& h) { return h.first == name; });
    if (it == held.end()) return false;
    auto body = std::move(it->second);
    held.erase(it);
    body();
    return true;
}

void FakeSpawner::join_all() {
    for (auto& t : threads) {
        if (t.joinable()) t.join();
    }
    threads.clear();
}

AppServices AppFixture::services() {
    AppServices s;
    s.device_name = "DESK";
    s.hevc_probe = std::make_shared<HevcProbe>([] { return true; });
    s.run_session = std::make_shared<RunSession>([this](SessionParams params, SessionHandles handles) {
        sessions_run.push_back(params);
        if (runner) return runner(std::move(params), std::move(handles));
        SessionResult r;
        r.settings = params.settings;
        return r;
    });
    if (with_backend) {
        backend->store = store;
        s.host_backend = backend;
    }
    return s;
}

AppDeps AppFixture::deps() {
    AppDeps d;
    d.load_config = [store = store] { return store->stored; };
    d.save_config = [store = store](const Config& c) {
        store->stored = c;
        ++store->saves;
    };
    d.spawn = spawns->spawner();
    d.discovery.scan = [](uint16_t, std::chrono::milliseconds) { return std::vector<DiscoveredDevice>{}; };
    d.discovery.probe = [](std::string_view, uint16_t, std::chrono::milliseconds) {
        return std::optional<DiscoveredDevice>();
    };
    d.discovery.finish = [](std::vector<DiscoveredDevice>&) {};
    d.discovery.sleep = [](std::chrono::milliseconds) {};
    d.unix_now = [this] { return now; };
    d.local_links = [this] { return links; };
    d.new_password = [this] { return fmt::format("{:06}", 123456 + passwords_drawn++); };
    d.executor = executor;
    return d;
}

UiHooks AppFixture::hooks() {
    UiHooks h;
    h.open_main_window = [this] { opened.push_back("window"); };
    h.quit = [this] { opened.push_back("quit"); };
    h.set_clipboard = [this](const std::string& text) { opened.push_back("clipboard:" + text); };
    return h;
}

AppHandle AppFixture::make() {
    AppHandle app = AppState::create(services(), deps());
    app->update([&](AppState& s, AppContext&) { s.hooks = hooks(); });
    return app;
}

DiscoveredDevice device(uint32_t ip, uint16_t port, std::vector<DisplayInfo> displays) {
    DiscoveredDevice d;
    d.name = fmt::format("host-{}", ip & 0xFF);
    d.ip = ip;
    d.tcp_port = port;
    d.displays = std::move(displays);
    return d;
}

DisplayInfo display(uint32_t id, uint16_t w, uint16_t h, bool primary) {
    DisplayInfo d;
    d.id = id;
    d.width = w;
    d.height = h;
    d.primary = primary;
    d.name = fmt::format("D{}", id);
    return d;
}

void apply_event(const AppHandle& app, UiEvent event) {
    app->update([&](AppState& s, AppContext& cx) {
        s.handle_event(std::move(event), cx);
        cx.notify();
    });
}

}  // namespace vesko::ui::testing
