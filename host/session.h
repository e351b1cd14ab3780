// One viewer session on the host: the "host-session" thread checks the viewer's Hello,
// makes itself the host's only current session, points the media transport at the viewer,
// starts the video pipeline and waits for it, answers HelloAck, starts the session's
// workers and then executes control messages until the connection ends. end_session tears
// a session down exactly once, whoever asks first.
//
// The records the session shares with its workers are in session_control.h, what it runs
// in session_workers.h, the guards of its handshake in handshake_guards.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/socket.h"
#include "host/handshake_guards.h"
#include "host/input.h"
#include "host/session_control.h"
#include "host/session_workers.h"

namespace vesko {

struct HostShared;
class UdpTransport;

inline constexpr std::string_view kReasonReplaced = "replaced by a new connection";
inline constexpr std::string_view kReasonDisconnectedOnHost = "disconnected on the host";
inline constexpr std::string_view kReasonStartFailed = "start failed";

// With telemetry the adaptation raises the rate as the viewer's reports allow, so the stream
// starts no higher than this.
inline constexpr uint32_t kTelemetryStartKbpsCap = 100'000;

// "connection closed".
std::string default_end_reason();

// One viewer session; held by its thread and, while current, by HostShared.
class HostSession {
public:
    HostSession(std::shared_ptr<SessionControl> control, std::shared_ptr<UdpTransport> udp, uint32_t session_id,
                std::shared_ptr<std::mutex> stream_target_mutex);

    const std::shared_ptr<SessionControl> control;
    const std::shared_ptr<UdpTransport> udp;
    const uint32_t session_id;         // the token, never 0
    std::atomic<bool> started{false};  // HelloAck has been sent
    std::atomic<bool> ended{false};    // end_session has run

    // Each of these gives the item to the session unless it has ended already, in which
    // case the item is released (input let go, clipboard closed) and false comes back.
    bool adopt_injector(std::shared_ptr<InputInjector> injector);
    bool adopt_clipboard(std::shared_ptr<SessionClipboard> clipboard);
    bool install_stream_target(uint32_t peer_ipv4);
    // Writes HelloAck and marks the session started.
    Status send_hello_ack(ByteView payload);

    std::shared_ptr<InputInjector> injector();
    std::shared_ptr<SessionClipboard> clipboard();

private:
    friend void end_session(HostSession& session, std::string_view reason, std::optional<uint8_t> end_code);
    std::shared_ptr<std::mutex> stream_target_mutex_;
    std::mutex injector_mutex_;  // guards injector_
    std::shared_ptr<InputInjector> injector_;
    std::mutex clipboard_mutex_;  // guards clipboard_
    std::shared_ptr<SessionClipboard> clipboard_;
};

// The body of a "host-session" thread; returns when the connection ends. slot counts the
// connection's handshake until the password has been accepted.
void host_session_main(std::shared_ptr<HostShared> shared, Socket connection, HandshakeLimiter::Slot slot);

// Writes a HelloAck rejection, status and this host's kind byte, on the read handle.
Status send_reject(int fd, uint8_t status);

// The fps and kbps a session runs at: raised to 10 and 2000, then lowered to the host's
// limits (the upper limit wins when a limit is below the floor).
uint32_t clamp_fps(uint32_t fps, uint32_t max_fps);
uint32_t clamp_kbps(uint32_t kbps, uint32_t max_kbps);

// A session token from the clock: a randomly keyed SipHash-1-3 of the 8 bytes of now,
// truncated to 32 bits; never 0.
uint32_t draw_session_token(uint64_t now_us);

// Ends the session once; later calls return at once.
// end_code: the SessionEnd reason a started viewer is told; none: the connection just closes.
void end_session(HostSession& session, std::string_view reason, std::optional<uint8_t> end_code);

}  // namespace vesko
