// What other threads report to AppState, and the channel that carries it to the UI thread.
//
// Producers ("discovery", "hevc-probe", "session", the host's threads, the tray handlers)
// only post; posting never blocks, and once the UI has gone the message is dropped. The
// channel's waker asks the UI thread for one drain when the queue turns non-empty, so a
// burst of posts costs one wake-up and the UI thread never polls.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/channel.h"
#include "core/protocol/discovery.h"
#include "core/services/app_services.h"

namespace vesko::ui {

enum class Page : uint8_t { Devices, Host, Settings, About };

// What the tray's menu items and icon ask for.
enum class TrayCommand : uint8_t { Open, ToggleHosting, CopyShareText, Disconnect, Quit };

namespace event {
struct Devices {
    std::vector<DiscoveredDevice> devices;
    // Saved hosts (address text, port) that answered their direct probe, also those the
    // list leaves out because they are this PC.
    std::vector<std::pair<std::string, uint16_t>> answered;
};
struct Scanning {
    bool active = false;
};
struct HevcSupport {
    bool supported = false;
};
struct SessionSignal {};
struct SessionEnded {
    SessionResult result;
};
struct HostStatus {
    std::optional<std::string> peer;
};
struct Tray {
    TrayCommand command = TrayCommand::Open;
};
}  // namespace event

using UiEvent = std::variant<event::Devices, event::Scanning, event::HevcSupport, event::SessionSignal,
                             event::SessionEnded, event::HostStatus, event::Tray>;

// Shared by every sender clone: whether a drain is already on its way to the UI thread,
// and the callable that asks for one (set once, before the first post).
struct UiWake {
    std::atomic<bool> drain_queued{false};
    std::function<void()> wake;
};

class UiEventSender {
public:
    UiEventSender() = default;
    UiEventSender(Sender<UiEvent> tx, std::shared_ptr<UiWake> wake) : tx_(std::move(tx)), wake_(std::move(wake)) {}

    // False when the UI has gone (the event is dropped). Callers need not look.
    bool post(UiEvent event) const {
        if (!tx_.send(std::move(event))) return false;
        if (wake_ && wake_->wake && !wake_->drain_queued.exchange(true)) wake_->wake();
        return true;
    }

private:
    Sender<UiEvent> tx_;
    std::shared_ptr<UiWake> wake_;
};

// The host status sink of HostBackend::start and the session's event sink: each owns a
// sender clone and only posts.
HostStatusSink host_status_sink(UiEventSender tx);
std::function<void()> session_event_sink(UiEventSender tx);

}  // namespace vesko::ui
