// How the desktop application drives hosting: it never names the host service, only
// this interface, which main creates empty and hands over with the application's services.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace vesko {

// One permission the host page shows. This platform has none to ask for.
struct PermissionItem {
    std::string title;
    std::string detail;  // the hint shown while it is missing
    bool granted = false;
};

// Where the host reports its viewer: the viewer text while one is connected, none when the
// host has no viewer. The host calls it with its status-sink mutex held, from any host
// thread, so it must only post and never call back into the host.
using HostStatusSink = std::function<void(std::optional<std::string>)>;

class HostBackend {
public:
    virtual ~HostBackend() = default;

    // Starts the host on port (P; media on P + 1, discovery on P + 2) the first time; later
    // calls keep the running host and its ports. Either way hosting is switched on, the
    // password replaced and sink installed in place of the previous one. An empty password
    // is refused and changes nothing.
    virtual Status start(uint16_t port, std::string password, HostStatusSink sink) = 0;
    // Switches hosting off and ends the current viewer's session; the sockets stay bound.
    virtual void stop() = 0;
    // Ends the current viewer's session; hosting stays on.
    virtual void disconnect() = 0;
    // The password the next Hello must present; no effect before the first start, and an
    // empty password is ignored.
    virtual void set_password(std::string password) = 0;
    // Always empty here.
    virtual std::vector<PermissionItem> permissions() = 0;
    // Does nothing here.
    virtual void open_permission_settings(size_t index) = 0;
};

// The backend main creates: no host until the first successful start, then the one host of
// the process for the rest of its life.
std::shared_ptr<HostBackend> make_host_backend();

}  // namespace vesko
