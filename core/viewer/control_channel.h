// The viewer's one way to talk to the host once a session is connected: every
// key, button, wheel, clipboard, keyframe, viewport and visibility message is
// queued as a control frame for the session's writer "tcp-tx", and every mouse
// motion goes out at once as an input datagram on a non-blocking socket, so no
// sender ever waits for the network. The channel also keeps the record of held
// keys (repeat flag, healing of lost releases, release-all) and swaps the Ctrl
// and Windows keys towards a Mac host.
//
// Shared by every sending thread of a session (the window, the render thread,
// "udp-rx", the headless loop) through std::shared_ptr; every operation may be
// called from any thread and reports no error.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include <netinet/in.h>

#include "core/base/bytes.h"
#include "core/base/channel.h"
#include "core/base/clock.h"
#include "core/base/socket.h"
#include "core/viewer/session_stats.h"

namespace vesko {

// A down after this long without any down or up of the same key means its
// release went missing.
inline constexpr uint64_t kKeyHealGapUs = 1'100'000;
// Rate-limited keyframe requests of a session: at most one per this spacing.
inline constexpr uint64_t kKeyframeRequestSpacingUs = 200'000;
// Format byte plus text.
inline constexpr size_t kClipboardPayloadLimit = 1'048'559;

// Scan codes of the swap.
inline constexpr uint16_t kScanLeftCtrl = 0x1D;
inline constexpr uint16_t kScanRightCtrl = 0xE01D;
inline constexpr uint16_t kScanLeftWin = 0xE05B;  // Command on a Mac
inline constexpr uint16_t kScanRightWin = 0xE05C;

// Ctrl <-> Windows key, left and right; every other code unchanged.
uint16_t swap_ctrl_win(uint16_t scancode);
// The swap applies with the setting on and a Mac host (host kind 0).
bool swap_keys_for(bool swap_ctrl_cmd, uint8_t host_os);

// What connect_session hands the channel.
struct ControlChannelSetup {
    sockaddr_in host_addr{};  // the host's IPv4 address with the udp_port of HelloAck
    Socket input_socket;      // UDP, non-blocking, bound to any port
    std::shared_ptr<SessionStats> stats;
    Sender<Bytes> queue;  // the control queue read by "tcp-tx"
    uint32_t token = 0;
    bool swap_keys = false;
    // Held-key times and the keyframe limiter read this; null = system_time().
    std::shared_ptr<TimeSource> time;
};

class ControlChannel {
public:
    explicit ControlChannel(ControlChannelSetup setup);
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    // One control frame of this type; dropped once the queue is closed.
    void send_control(uint8_t type, ByteView payload);

    // KeyEvent with swap, held-key bookkeeping, repeat flag and heal.
    void send_key(uint16_t scancode, bool down);
    // Downs in list order, then ups in reverse order; the codes go out as given
    // (they are already the host's codes) and held keys are left alone.
    void send_key_combo(std::span<const uint16_t> scancodes);
    // Ups for every held key as stored, then ReleaseAll.
    void release_all_keys();

    void net_send_mouse_button(uint8_t button, uint8_t flags, uint16_t x, uint16_t y);
    // A release without a position: flags | no_move, x = y = 0.
    void net_send_button_up(uint8_t button, uint8_t flags);
    void send_wheel(int16_t horizontal, int16_t vertical);
    void send_visibility(uint8_t visible);
    // Each side capped at 65535.
    void net_send_viewport(uint32_t width, uint32_t height);
    // Skipped without a message when format byte + text exceed kClipboardPayloadLimit.
    void send_clipboard(std::string_view text);

    // Always sent; restarts the limiter's spacing.
    void request_keyframe();
    // At most one per kKeyframeRequestSpacingUs across every caller of the
    // session; returns whether this call sent.
    bool request_keyframe_limited();

    // MouseMove datagram, x and y on the 0 ..= 65535 scale.
    void send_mouse_move(uint16_t x, uint16_t y);
    // One MouseDelta per step, each axis clamped to -32768 ..= 32767 counts; (0, 0) sends nothing.
    void send_mouse_relative(int32_t dx, int32_t dy);

    // The session is over: the queue's sending end is dropped so that "tcp-tx"
    // ends even while other threads still hold the channel; later frames are
    // dropped at the queue.
    void close_queue();

    uint32_t token() const { return token_; }
    bool swap_keys() const { return swap_keys_.load(); }
    // The window applies its Ctrl/Win swap setting to each connection it attaches.
    void set_swap_keys(bool swap) { swap_keys_.store(swap); }
    const sockaddr_in& host_addr() const { return host_addr_; }
    const std::shared_ptr<SessionStats>& stats() const { return stats_; }
    // The held scan codes as sent (after the swap), ascending.
    std::vector<uint16_t> held_keys() const;
    uint64_t last_keyframe_us() const { return last_keyframe_us_.load(); }

private:
    void send_key_event(uint16_t scancode, uint8_t flags);
    void send_datagram(ByteView datagram);
    uint32_t next_input_seq() { return input_seq_.fetch_add(1) + 1; }
    void count_keyframe_request();

    const sockaddr_in host_addr_;
    const Socket input_socket_;
    const std::shared_ptr<SessionStats> stats_;
    const std::shared_ptr<TimeSource> time_;
    const uint32_t token_;
    std::atomic<bool> swap_keys_;

    // Lock order: held_keys_mutex_ before queue_mutex_, never the reverse.
    // Guards held_keys_; held by send_key for its whole decision, including the
    // frames it queues, so the map and what the host was told never disagree.
    mutable std::mutex held_keys_mutex_;
    std::map<uint16_t, uint64_t> held_keys_;  // scan code -> TimeSource time of its last down, µs
    // Guards queue_ (so close_queue can drop it under concurrent senders); held
    // while one frame is put into the queue.
    std::mutex queue_mutex_;
    Sender<Bytes> queue_;

    std::atomic<uint64_t> last_keyframe_us_{0};  // 0 = no request yet
    std::atomic<uint32_t> input_seq_{0};         // the last sequence number used
};

}  // namespace vesko
