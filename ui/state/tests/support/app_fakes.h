// Fakes for AppState tests: a hand-cranked UI executor, a counting config store, a spawner
// that runs, holds or refuses thread bodies, a recording host backend and a runner.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ui/state/app_state.h"

namespace vesko::ui::testing {

// Tasks posted from any thread run when the test calls run_pending; timers when it
// advances the clock past them.
class FakeExecutor : public UiExecutor {
public:
    void post(std::function<void()> task) override;
    void post_after(std::chrono::milliseconds delay, std::function<void()> task) override;
    // Runs posted tasks (and tasks they post) until none is left; returns how many ran.
    size_t run_pending();
    // Waits up to timeout for a post, then runs what is pending.
    size_t run_until_posted(std::chrono::milliseconds timeout);
    void advance(std::chrono::milliseconds by);
    size_t posted() const;
    size_t timers() const { return timers_.size(); }

private:
    mutable std::mutex mutex_;  // guards tasks_ and posted_
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    size_t posted_ = 0;
    std::chrono::milliseconds now_{0};
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers_;  // UI thread only
};

struct ConfigStore {
    Config stored;
    int saves = 0;
};

class RecordingBackend : public HostBackend {
public:
    Status start(uint16_t port, std::string password, HostStatusSink sink) override;
    void stop() override { calls.push_back("stop"); }
    void disconnect() override { calls.push_back("disconnect"); }
    void set_password(std::string password) override { calls.push_back("set_password " + password); }
    std::vector<PermissionItem> permissions() override { return {}; }
    void open_permission_settings(size_t) override {}

    std::vector<std::string> calls;
    std::optional<std::string> fail_with;  // outermost text of a failed start
    HostStatusSink sink;
    // The password config.json held when start was called (the store's copy).
    std::shared_ptr<ConfigStore> store;
    std::vector<std::string> stored_password_at_start;
};

// Spawned bodies: run on a real thread, kept for the test to run, or refused.
class FakeSpawner {
public:
    enum class Mode { Thread, Hold, Fail };
    Mode mode = Mode::Hold;
    std::vector<std::string> names;
    std::vector<std::pair<std::string, std::function<void()>>> held;
    std::vector<std::thread> threads;
    std::vector<std::string> refuse;  // names refused even in the other modes

    Spawner spawner();
    // Runs and forgets the first held body named name; false when there is none.
    bool run_held(const std::string& name);
    void join_all();
    ~FakeSpawner() { join_all(); }
};

// Everything an AppState under test talks to.
struct AppFixture {
    std::shared_ptr<FakeExecutor> executor = std::make_shared<FakeExecutor>();
    std::shared_ptr<ConfigStore> store = std::make_shared<ConfigStore>();
    std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
    std::shared_ptr<FakeSpawner> spawns = std::make_shared<FakeSpawner>();
    std::vector<std::pair<uint32_t, uint8_t>> links = {{0x0A000005, 1}};
    uint64_t now = 1'700'000'000;
    int passwords_drawn = 0;
    std::vector<SessionParams> sessions_run;
    std::function<SessionResult(SessionParams, SessionHandles)> runner;
    std::vector<std::string> opened;  // "window", "quit", "clipboard:..."
    bool with_backend = true;

    AppServices services();
    AppDeps deps();
    UiHooks hooks();
    AppHandle make();
};

// A DiscoveredDevice at ip:port with displays (id, width, height, primary).
DiscoveredDevice device(uint32_t ip, uint16_t port, std::vector<DisplayInfo> displays = {});
DisplayInfo display(uint32_t id, uint16_t w, uint16_t h, bool primary);

// Applies one event as the event task does: one update, then a notify.
void apply_event(const AppHandle& app, UiEvent event);

}  // namespace vesko::ui::testing
