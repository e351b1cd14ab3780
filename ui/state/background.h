// The desktop application's background threads: "discovery" keeps the LAN host list
// current, "hevc-probe" asks once whether this PC decodes HEVC, "session" runs one viewer
// session to its end. None of them touches AppState: they post UiEvents and share only the
// flags and the probe list below. All are detached at once and end with the process (or,
// for "discovery", when the UI has gone).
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

#include "core/base/error.h"
#include "core/protocol/discovery.h"
#include "core/protocol/ports.h"
#include "core/services/app_services.h"
#include "ui/state/ui_events.h"

namespace vesko::ui {

inline constexpr uint16_t kDiscoveryPort = kDefaultControlPort;
inline constexpr std::chrono::milliseconds kScanTimeout{800};
inline constexpr std::chrono::milliseconds kProbeTimeout{450};
inline constexpr std::chrono::milliseconds kWaitStep{100};
inline constexpr int kWaitSteps = 40;

// The saved hosts discovery probes directly: (address text, port).
struct ProbeTargets {
    std::mutex mutex;  // guards list; held only to copy or replace it whole
    std::vector<std::pair<std::string, uint16_t>> list;

    void replace(std::vector<std::pair<std::string, uint16_t>> targets) {
        std::lock_guard lock(mutex);
        list = std::move(targets);
    }
    std::vector<std::pair<std::string, uint16_t>> copy() {
        std::lock_guard lock(mutex);
        return list;
    }
};

// What the discovery loop shares with the UI.
struct DiscoveryShared {
    std::shared_ptr<std::atomic<bool>> paused;
    std::shared_ptr<ProbeTargets> targets;
    std::shared_ptr<std::atomic<bool>> rescan;
};

// The network and the clock of the discovery loop, injectable for tests.
struct DiscoveryIo {
    std::function<std::vector<DiscoveredDevice>(uint16_t port, std::chrono::milliseconds timeout)> scan;
    std::function<std::optional<DiscoveredDevice>(std::string_view host, uint16_t port,
                                                  std::chrono::milliseconds timeout)>
        probe;
    std::function<void(std::vector<DiscoveredDevice>&)> finish;
    std::function<void(std::chrono::milliseconds)> sleep;
};

// The real network: discover_hosts, probe_host, finish_found_hosts, sleep_for.
DiscoveryIo system_discovery_io();

// Starts a named, detached thread with a 2 MiB stack; the error says why it could not.
using Spawner = std::function<Status(std::string_view name, std::function<void()> body)>;
Spawner system_spawner();

// One round: Scanning(true), the scan, direct probes of saved hosts the scan missed,
// Devices, Scanning(false). False when the UI has gone (Devices could not be posted).
bool discovery_round(const DiscoveryShared& shared, const UiEventSender& tx, uint16_t port, const DiscoveryIo& io);

// Rounds about 4 s apart, at once after a rescan request, none while paused; returns only
// once the UI has gone.
void discovery_loop(DiscoveryShared shared, UiEventSender tx, uint16_t port, DiscoveryIo io);

void hevc_probe_thread_main(std::shared_ptr<HevcProbe> probe, UiEventSender tx);

void session_thread_main(SessionParams params, std::shared_ptr<RunSession> run, SessionHandles handles,
                         UiEventSender tx);

}  // namespace vesko::ui
