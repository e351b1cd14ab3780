// The host service: host_start binds the host's three sockets, starts its long-lived
// threads and returns HostShared, the record every host thread and viewer session shares.
// Hosting is then switched on and off with a flag; nothing stops the threads.
//
// Sockets: TCP 0.0.0.0:P (backlog 128) for control connections, UDP P + 1 for media
// (host/udp.h), UDP P + 2 for discovery; all IPv4.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/socket.h"
#include "core/services/host_backend.h"
#include "host/handshake_guards.h"
#include "host/session_workers.h"
#include "platform/secret_digest.h"

namespace vesko {

class UdpTransport;
class HostSession;

inline constexpr uint32_t kBackendMaxFps = 240;
inline constexpr uint32_t kBackendMaxKbps = 400'000;
inline constexpr int kListenBacklog = 128;
inline constexpr uint64_t kHelloTimeoutUs = 10'000'000;

struct HostStartParams {
    std::string password;  // UTF-8, no terminator; must not be empty
    uint32_t max_fps = kBackendMaxFps;
    uint32_t max_kbps = kBackendMaxKbps;
    uint16_t port = 0;  // the control port P

    // What sessions run on; tests replace them with fakes.
    SessionWorkers workers = default_session_workers();
    // The clock of the password throttle and of the keyframe rule; none: system_time().
    TimeSource* time = nullptr;
    // How long a new connection has to deliver its whole Hello.
    uint64_t hello_timeout_us = kHelloTimeoutUs;
};

// One per running host; held by its starter, by "host-accept" for ever and by every
// "host-session" thread.
//
// Locks: password_mutex, current_mutex, status_sink_mutex and the throttle's and
// limiter's own mutexes are never held together. stream_target_mutex is taken before the
// transport's target lock and nothing else is taken under it.
struct HostShared {
    uint32_t max_fps = 0;
    uint32_t max_kbps = 0;
    uint16_t port = 0;
    std::string name;  // sent in HelloAck and discovery replies
    std::shared_ptr<UdpTransport> udp;
    std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(true);
    SessionWorkers workers;
    TimeSource* time = &system_time();
    uint64_t hello_timeout_us = kHelloTimeoutUs;

    PasswordThrottle throttle;
    std::shared_ptr<HandshakeLimiter> handshakes = std::make_shared<HandshakeLimiter>();
    // Serialises a session's "not ended yet, install my stream target" against
    // end_session's "clear my stream target", so a session replaced during its
    // handshake can never install its target over the newer session's.
    std::shared_ptr<std::mutex> stream_target_mutex = std::make_shared<std::mutex>();

    std::mutex password_mutex;  // guards password and password_digest
    std::string password;
    SecretDigest password_digest{};

    std::mutex current_mutex;  // guards current
    std::shared_ptr<HostSession> current;

    std::mutex status_sink_mutex;  // guards status_sink; held while the sink runs
    HostStatusSink status_sink;
};

// Binds the sockets, starts "host-udp-rx", "host-udp-tx", "host-accept" and
// "host-discovery", logs the banner and returns the running host. An empty password is
// refused; a failure releases every socket and thread already made.
Result<std::shared_ptr<HostShared>> host_start(HostStartParams params);

// The body of "host-accept"; never returns.
void host_accept_loop(Socket listener, std::shared_ptr<HostShared> shared);

// An empty password is ignored: the host never takes one.
void store_password(HostShared& shared, std::string_view password);
// Compares keyed digests of both in constant time; never true for an empty stored password.
bool check_password(HostShared& shared, std::string_view presented);
void emit_host_status(HostShared& shared, std::optional<std::string> text);
// Makes session current and ends the one it replaces ("replaced by a new connection", 1).
void set_current_session(HostShared& shared, const std::shared_ptr<HostSession>& session);
// Takes session out of current if it still is current, then reports that there is no viewer.
void clear_session(HostShared& shared, const std::shared_ptr<HostSession>& session);
// Ends the current session ("disconnected on the host", 2).
void disconnect_viewer(HostShared& shared);

// The HostBackend over host_start. Every operation runs under one mutex.
class ServiceHostBackend final : public HostBackend {
public:
    // defaults: everything but the password, the limits and the port of later starts.
    explicit ServiceHostBackend(HostStartParams defaults = {});

    Status start(uint16_t port, std::string password, HostStatusSink sink) override;
    void stop() override;
    void disconnect() override;
    void set_password(std::string password) override;
    std::vector<PermissionItem> permissions() override { return {}; }
    void open_permission_settings(size_t) override {}

    // The running host; none before the first successful start.
    std::shared_ptr<HostShared> host();

private:
    std::mutex mutex_;  // serialises the operations; guards host_
    HostStartParams defaults_;
    std::shared_ptr<HostShared> host_;
};

}  // namespace vesko
