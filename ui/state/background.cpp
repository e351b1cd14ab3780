#include "ui/state/background.h"

#include <thread>

#include "core/base/socket.h"
#include "core/base/thread.h"

namespace vesko::ui {

namespace {

bool same_host(const DiscoveredDevice& device, std::string_view addr, uint16_t port) {
    return ipv4_text(device.ip) == addr && device.tcp_port == port;
}

}  // namespace

DiscoveryIo system_discovery_io() {
    DiscoveryIo io;
    io.scan = [](uint16_t port, std::chrono::milliseconds timeout) { return discover_hosts(port, timeout); };
    io.probe = [](std::string_view host, uint16_t port, std::chrono::milliseconds timeout) {
        return probe_host(host, port, timeout);
    };
    io.finish = [](std::vector<DiscoveredDevice>& devices) { finish_found_hosts(devices); };
    io.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return io;
}

Spawner system_spawner() {
    return [](std::string_view name, std::function<void()> body) -> Status {
        auto thread = spawn_thread(name, ThreadPriority::Normal, std::move(body));
        if (!thread) return std::unexpected(thread.error());
        thread->detach();
        return {};
    };
}

bool discovery_round(const DiscoveryShared& shared, const UiEventSender& tx, uint16_t port, const DiscoveryIo& io) {
    tx.post(event::Scanning{true});
    std::vector<DiscoveredDevice> found = io.scan(port, kScanTimeout);
    std::vector<std::pair<std::string, uint16_t>> probe_answers;
    for (const auto& [addr, target_port] : shared.targets->copy()) {
        const bool answered = std::any_of(found.begin(), found.end(),
                                          [&](const DiscoveredDevice& d) { return same_host(d, addr, target_port); });
        if (answered) continue;
        std::optional<DiscoveredDevice> device = io.probe(addr, target_port, kProbeTimeout);
        if (!device) continue;
        probe_answers.emplace_back(addr, target_port);
        // A host saved by name answers from the address the scan may already list.
        const bool listed = std::any_of(found.begin(), found.end(), [&](const DiscoveredDevice& d) {
            return d.ip == device->ip && d.tcp_port == device->tcp_port;
        });
        if (!listed) found.push_back(std::move(*device));
    }
    io.finish(found);
    if (!tx.post(event::Devices{std::move(found), std::move(probe_answers)})) return false;
    tx.post(event::Scanning{false});
    return true;
}

void discovery_loop(DiscoveryShared shared, UiEventSender tx, uint16_t port, DiscoveryIo io) {
    while (true) {
        if (!shared.paused->load() && !discovery_round(shared, tx, port, io)) return;
        for (int step = 0; step < kWaitSteps; ++step) {
            if (shared.rescan->exchange(false)) break;
            io.sleep(kWaitStep);
        }
    }
}

void hevc_probe_thread_main(std::shared_ptr<HevcProbe> probe, UiEventSender tx) {
    const bool supported = (*probe)();
    tx.post(event::HevcSupport{supported});
}

void session_thread_main(SessionParams params, std::shared_ptr<RunSession> run, SessionHandles handles,
                         UiEventSender tx) {
    SessionResult result = (*run)(std::move(params), std::move(handles));
    tx.post(event::SessionEnded{std::move(result)});
    run.reset();
}

}  // namespace vesko::ui
