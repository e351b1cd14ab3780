// What main hands the desktop application: the records through which the UI
// reaches hosting and viewer sessions without naming their code.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/protocol/wire.h"
#include "core/services/host_backend.h"
#include "core/viewer/stream_params.h"

namespace vesko {

// The four shared objects of one viewer session between the UI and the session.
struct SessionHandles {
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
    struct Status {
        std::mutex mutex;  // guards text
        std::string text;
    };
    std::shared_ptr<Status> status = std::make_shared<Status>();
    std::shared_ptr<std::function<void()>> event_sink = std::make_shared<std::function<void()>>([] {});
};

// What one viewer session hands back.
struct SessionResult {
    std::vector<DisplayInfo> displays;
    std::optional<std::string> host_name;  // absent exactly when the host was never reached
    std::optional<std::string> error;
    bool cancelled = false;  // the user stopped it before the host was reached; no error then
    Settings settings;
    uint32_t display_id = 0;
    std::optional<uint8_t> os;
};

using HevcProbe = std::function<bool()>;
using RunSession = std::function<SessionResult(SessionParams, SessionHandles)>;

struct AppServices {
    std::string device_name;
    std::shared_ptr<HevcProbe> hevc_probe;
    std::shared_ptr<RunSession> run_session;
    std::shared_ptr<HostBackend> host_backend;  // always present
};

struct StartOptions {
    std::optional<SessionParams> auto_connect;
    bool background = false;
};

// A new AppServices: an empty host backend, the device name ($COMPUTERNAME, else
// the system host name, else "Windows") and the two stateless callables.
AppServices build_app_services();

}  // namespace vesko
