#include "core/tests/support/scripted_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>

namespace vesko::testing {

HelloAck HostScript::default_ack() {
    HelloAck ack;
    ack.token = 0x51E55;
    ack.udp_port = 0;
    ack.width = 1920;
    ack.height = 1080;
    ack.fps = 60;
    ack.kbps = 20000;
    ack.codec = kCodecH264;
    ack.flags = kFlagAudio | kFlagClipboard | kFlagTelemetry;
    ack.display_id = 1;
    ack.displays = {
        DisplayInfo{"Left", 0, 2560, 1440, false},
        DisplayInfo{"Main", 1, 1920, 1080, true},
    };
    ack.host_name = "scripted-host";
    ack.os = kHostKindWindows;
    return ack;
}

Result<std::unique_ptr<ScriptedHost>> ScriptedHost::start(HostScript script) {
    std::unique_ptr<ScriptedHost> host(new ScriptedHost());
    host->script_ = std::move(script);
    host->listener_ = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!host->listener_) return fail_os("scripted host socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(host->listener_.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return fail_os("scripted host bind");
    }
    if (::listen(host->listener_.fd(), 4) != 0) return fail_os("scripted host listen");
    socklen_t len = sizeof addr;
    if (getsockname(host->listener_.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return fail_os("scripted host getsockname");
    }
    host->port_ = ntohs(addr.sin_port);

    auto [frames_tx, frames_rx] = make_channel<Frame>();
    host->frames_rx_ = std::move(frames_rx);
    ScriptedHost* self = host.get();
    auto thread = spawn_thread("scripted-host", ThreadPriority::Normal,
                               [self, frames = std::move(frames_tx)] { self->run(frames); });
    if (!thread) return fail(std::move(thread.error()));
    host->thread_ = std::move(*thread);
    return host;
}

ScriptedHost::~ScriptedHost() {
    stop_.store(true);
    listener_.shutdown_both();
    {
        std::lock_guard lock(mutex_);
        if (conn_) conn_->shutdown_both();
    }
    if (thread_.joinable()) thread_.join();
}

void ScriptedHost::mark_gone() {
    std::lock_guard lock(mutex_);
    hello_seen_ = true;
    viewer_gone_ = true;
    changed_.notify_all();
}

void ScriptedHost::run(const Sender<Frame>& frames) {
    // Polls so that the destructor's stop flag is seen even where shutdown()
    // does not wake accept().
    int fd = -1;
    while (!stop_.load()) {
        pollfd pfd{listener_.fd(), POLLIN, 0};
        if (::poll(&pfd, 1, 20) > 0) {
            fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) break;
        }
    }
    if (fd < 0) return mark_gone();
    auto conn = std::make_shared<Socket>(fd);
    {
        std::lock_guard lock(mutex_);
        if (stop_.load()) return;
        conn_ = conn;
    }

    auto first = read_msg(conn->fd());
    if (!first) return mark_gone();
    {
        std::lock_guard lock(mutex_);
        if (first->type == Hello::kType) {
            if (auto hello = decode_hello(first->payload)) hello_ = std::move(*hello);
        }
        hello_seen_ = true;
        changed_.notify_all();
    }
    answer(*conn);

    for (;;) {
        auto frame = read_msg(conn->fd());
        if (!frame) return mark_gone();
        frames.send(std::move(*frame));
    }
}

void ScriptedHost::answer(Socket& conn) {
    switch (script_.reply) {
        case HostScript::Reply::Accept: (void)send_message(script_.ack); break;
        case HostScript::Reply::Reject: (void)send_message(HelloReject{script_.status, kHostKindMac}); break;
        case HostScript::Reply::Raw: (void)send(script_.raw.type, script_.raw.payload); break;
        case HostScript::Reply::Silent: break;
        case HostScript::Reply::Hangup: conn.shutdown_both(); break;
    }
}

std::optional<Hello> ScriptedHost::wait_hello(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return hello_seen_; });
    return hello_;
}

Status ScriptedHost::send(uint8_t type, ByteView payload) {
    auto frame = build_frame(type, payload);
    if (!frame) return fail(std::move(frame.error()));
    return send_raw(*frame);
}

Status ScriptedHost::send_raw(ByteView bytes) {
    std::shared_ptr<Socket> conn;
    {
        std::lock_guard lock(mutex_);
        conn = conn_;
    }
    if (!conn) return fail("scripted host: no viewer connected");
    return send_all(conn->fd(), bytes);
}

std::optional<Frame> ScriptedHost::next_frame(std::chrono::milliseconds timeout) {
    auto frame = frames_rx_.recv_timeout(timeout);
    if (!frame) return std::nullopt;
    return std::move(*frame);
}

std::vector<std::string> ScriptedHost::keys_until_gone(std::chrono::milliseconds timeout) {
    std::vector<std::string> keys;
    while (auto frame = next_frame(timeout)) {
        if (frame->type == ReleaseAll::kType) keys.emplace_back("ReleaseAll");
        if (frame->type != KeyEvent::kType) continue;
        if (auto key = decode_key_event(frame->payload)) {
            keys.push_back(
                fmt::format("{} 0x{:x}", (key->flags & KeyEvent::kDown) != 0 ? "down" : "up", key->scancode));
        }
    }
    return keys;
}

bool ScriptedHost::wait_viewer_gone(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return viewer_gone_; });
}

void ScriptedHost::close_connection() {
    std::unique_lock lock(mutex_);
    if (!conn_) return;
    conn_->shutdown_both();
    // Once the host's reader has let go, dropping our handle closes the socket
    // for real, so later viewer writes meet a reset rather than a half-open peer.
    changed_.wait_for(lock, 5s, [&] { return viewer_gone_; });
    conn_.reset();
}

}  // namespace vesko::testing
