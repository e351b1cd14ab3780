#include "host/host_service.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "core/base/data_dir.h"
#include "core/base/thread.h"
#include "core/log/logs.h"
#include "core/protocol/messages.h"
#include "core/protocol/ports.h"
#include "host/discovery_responder.h"
#include "host/displays.h"
#include "host/session.h"
#include "host/udp.h"

namespace vesko {

namespace {

constexpr std::string_view kEmptyPasswordText = "被控端密码不能为空";
// The host's name when the system names none.
constexpr std::string_view kFallbackHostName = "Windows";
// After an accept error other than an aborted connection (descriptors or memory exhausted)
// the loop pauses, so the error cannot keep a processor busy.
constexpr auto kAcceptErrorPause = std::chrono::milliseconds(10);

Result<Socket> open_control_listener(uint16_t port) {
    const auto taken = [port](int code) {
        return fail_os(fmt::format("TCP 端口 {} 已被占用（另一个被控端在运行？）", port), code);
    };
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return taken(errno);
    // Lets a restarted host bind while connections of the previous one linger in TIME_WAIT;
    // a port some other socket listens on still fails.
    const int on = 1;
    ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (!bind_any_ipv4(s.fd(), port)) return taken(errno);
    if (::listen(s.fd(), kListenBacklog) != 0) return taken(errno);
    return s;
}

std::string display_entry(const HostDisplay& d) {
    const int64_t w = std::max<int64_t>(int64_t{d.right} - d.left, 0);
    const int64_t h = std::max<int64_t>(int64_t{d.bottom} - d.top, 0);
    return fmt::format("{} {}×{} [{}]", d.name, w, h, d.adapter);
}

// "host-discovery" until the host has started; dropping it without detaching stops it.
class DiscoveryThread {
public:
    DiscoveryThread() = default;
    DiscoveryThread(DiscoveryThread&&) = default;
    DiscoveryThread& operator=(DiscoveryThread&&) = delete;
    ~DiscoveryThread() {
        if (!thread_.joinable()) return;
        quit_->store(true);
        ::shutdown(fd_, SHUT_RDWR);  // wakes the responder's receive
        thread_.join();
    }

    static Result<DiscoveryThread> start(const HostShared& shared) {
        auto socket = open_discovery_socket(shared.port);
        if (!socket) return fail(std::move(socket.error()));
        DiscoveryThread running;
        running.quit_ = std::make_shared<std::atomic<bool>>(false);
        running.fd_ = socket->fd();
        auto responder = std::make_shared<DiscoveryResponder>();
        responder->name = shared.name;
        responder->socket = std::move(*socket);
        responder->enabled = shared.enabled;
        responder->port = shared.port;
        if (auto list = shared.workers.displays) {
            responder->displays = [list] { return to_display_infos(list()); };
        }
        responder->quit = running.quit_;
        auto thread = spawn_thread("host-discovery", ThreadPriority::Normal,
                                   [responder] { run_discovery_responder(std::move(*responder)); });
        if (!thread) return fail(std::move(thread.error()));
        running.thread_ = std::move(*thread);
        return running;
    }

    void detach() {
        if (thread_.joinable()) thread_.detach();
    }

private:
    Thread thread_;
    std::shared_ptr<std::atomic<bool>> quit_;
    int fd_ = -1;  // owned by the responder; only shut down from here
};

}  // namespace

Result<std::shared_ptr<HostShared>> host_start(HostStartParams params) {
    if (params.password.empty()) return fail(std::string(kEmptyPasswordText));
    // P + 1 and P + 2 must be ports too.
    if (params.port == 0 || params.port > kMaxControlPort) return fail(fmt::format("端口 {} 无效", params.port));
    // The desktop's coordinates are device pixels already and the host's sleeps are not tied
    // to a system timer tick, so nothing needs raising before the threads start.
    open_log_file("host.log");

    const auto udp_port = static_cast<uint16_t>(params.port + 1);
    auto udp = start_udp_transport(udp_port);
    if (!udp) return fail(std::move(udp.error()));
    auto listener = open_control_listener(params.port);
    if (!listener) return fail(std::move(listener.error()));

    auto shared = std::make_shared<HostShared>();
    shared->max_fps = params.max_fps;
    shared->max_kbps = params.max_kbps;
    shared->port = params.port;
    shared->name = computer_name(kFallbackHostName);
    shared->udp = udp->transport();
    shared->workers = std::move(params.workers);
    if (params.time) shared->time = params.time;
    shared->handshakes = std::make_shared<HandshakeLimiter>(*shared->time);
    shared->hello_timeout_us = params.hello_timeout_us;
    store_password(*shared, params.password);

    std::optional<DiscoveryThread> discovery;
    if (auto started = DiscoveryThread::start(*shared)) {
        discovery.emplace(std::move(*started));
    } else {
        log_line(fmt::format("discovery responder: {:#}", started.error()));
    }

    auto listening = std::make_shared<Socket>(std::move(*listener));
    auto accept = spawn_thread("host-accept", ThreadPriority::Normal,
                               [listening, shared] { host_accept_loop(std::move(*listening), shared); });
    if (!accept) return fail(std::move(accept.error()));  // the transport and discovery stop as they drop
    accept->detach();
    udp->detach();
    if (discovery) discovery->detach();

    const auto displays = shared->workers.displays ? shared->workers.displays() : std::vector<HostDisplay>{};
    std::string list;
    for (const auto& d : displays) {
        if (!list.empty()) list += ", ";
        list += display_entry(d);
    }
    log_line(fmt::format("vesko host \"{}\" listening on TCP {} / UDP {} (discovery {}), {} display(s): {}",
                         shared->name, params.port, udp_port, params.port + 2, displays.size(), list));
    return shared;
}

void host_accept_loop(Socket listener, std::shared_ptr<HostShared> shared) {
    struct Accepted {
        Socket connection;
        HandshakeLimiter::Slot slot;
    };
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        Socket connection(::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC));
        if (!connection) {
            if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(kAcceptErrorPause);
            continue;
        }
        if (!shared->enabled->load()) continue;  // closed without a reply
        auto slot = HandshakeLimiter::try_acquire(shared->handshakes, ntohl(from.sin_addr.s_addr), connection.fd());
        if (!slot) continue;  // over the handshake caps: closed at once
        auto accepted = std::make_shared<Accepted>(Accepted{std::move(connection), std::move(*slot)});
        auto thread = spawn_thread("host-session", ThreadPriority::Normal, [shared, accepted] {
            host_session_main(shared, std::move(accepted->connection), std::move(accepted->slot));
        });
        if (thread) thread->detach();
    }
}

void store_password(HostShared& shared, std::string_view password) {
    if (password.empty()) return;
    const auto digest = secret_digest(password);
    std::lock_guard lock(shared.password_mutex);
    shared.password.assign(password);
    shared.password_digest = digest;
}

bool check_password(HostShared& shared, std::string_view presented) {
    const auto digest = secret_digest(presented);
    std::lock_guard lock(shared.password_mutex);
    if (shared.password.empty()) return false;
    return same_digest(digest, shared.password_digest);
}

void emit_host_status(HostShared& shared, std::optional<std::string> text) {
    std::lock_guard lock(shared.status_sink_mutex);
    if (shared.status_sink) shared.status_sink(std::move(text));
}

void set_current_session(HostShared& shared, const std::shared_ptr<HostSession>& session) {
    std::shared_ptr<HostSession> previous;
    {
        std::lock_guard lock(shared.current_mutex);
        previous = std::exchange(shared.current, session);
    }
    if (previous && previous != session) end_session(*previous, kReasonReplaced, SessionEnd::kReplaced);
}

void clear_session(HostShared& shared, const std::shared_ptr<HostSession>& session) {
    {
        std::lock_guard lock(shared.current_mutex);
        if (shared.current != session) return;
        shared.current.reset();
    }
    emit_host_status(shared, std::nullopt);
}

void disconnect_viewer(HostShared& shared) {
    std::shared_ptr<HostSession> current;
    {
        std::lock_guard lock(shared.current_mutex);
        current = shared.current;
    }
    if (current) end_session(*current, kReasonDisconnectedOnHost, SessionEnd::kDisconnectedOnHost);
}

// ---- The backend

ServiceHostBackend::ServiceHostBackend(HostStartParams defaults) : defaults_(std::move(defaults)) {}

Status ServiceHostBackend::start(uint16_t port, std::string password, HostStatusSink sink) {
    std::lock_guard lock(mutex_);
    if (password.empty()) return fail(std::string(kEmptyPasswordText));
    if (!host_) {
        HostStartParams params = defaults_;
        params.password = password;
        params.max_fps = kBackendMaxFps;
        params.max_kbps = kBackendMaxKbps;
        params.port = port;
        auto started = host_start(std::move(params));
        if (!started) return fail(std::move(started.error()));
        host_ = std::move(*started);
    }
    store_password(*host_, password);
    {
        std::lock_guard sink_lock(host_->status_sink_mutex);
        host_->status_sink = std::move(sink);
    }
    host_->enabled->store(true);
    log_line(fmt::format("host {}", "enabled"));
    return {};
}

void ServiceHostBackend::stop() {
    std::lock_guard lock(mutex_);
    if (!host_) return;
    host_->enabled->store(false);
    disconnect_viewer(*host_);
    log_line(fmt::format("host {}", "disabled"));
}

void ServiceHostBackend::disconnect() {
    std::lock_guard lock(mutex_);
    if (host_) disconnect_viewer(*host_);
}

void ServiceHostBackend::set_password(std::string password) {
    std::lock_guard lock(mutex_);
    if (host_) store_password(*host_, password);
}

std::shared_ptr<HostShared> ServiceHostBackend::host() {
    std::lock_guard lock(mutex_);
    return host_;
}

std::shared_ptr<HostBackend> make_host_backend() { return std::make_shared<ServiceHostBackend>(); }

}  // namespace vesko
