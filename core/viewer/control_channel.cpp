#include "core/viewer/control_channel.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/base/log.h"
#include "core/base/saturate.h"
#include "core/base/spaced_claim.h"
#include "core/protocol/datagrams.h"
#include "core/protocol/messages.h"

namespace vesko {

namespace {

std::shared_ptr<TimeSource> system_time_shared() {
    // system_time() is a process-lifetime object: share it without owning it.
    return std::shared_ptr<TimeSource>(&system_time(), [](TimeSource*) {});
}

int16_t motion_step(int64_t rest) {
    return static_cast<int16_t>(
        std::clamp<int64_t>(rest, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()));
}

}  // namespace

uint16_t swap_ctrl_win(uint16_t scancode) {
    switch (scancode) {
        case kScanLeftCtrl: return kScanLeftWin;
        case kScanRightCtrl: return kScanRightWin;
        case kScanLeftWin: return kScanLeftCtrl;
        case kScanRightWin: return kScanRightCtrl;
        default: return scancode;
    }
}

bool swap_keys_for(bool swap_ctrl_cmd, uint8_t host_os) { return swap_ctrl_cmd && host_os == kHostKindMac; }

ControlChannel::ControlChannel(ControlChannelSetup setup)
    : host_addr_(setup.host_addr),
      input_socket_(std::move(setup.input_socket)),
      stats_(std::move(setup.stats)),
      time_(setup.time ? std::move(setup.time) : system_time_shared()),
      token_(setup.token),
      swap_keys_(setup.swap_keys),
      queue_(std::move(setup.queue)) {}

void ControlChannel::send_control(uint8_t type, ByteView payload) {
    auto frame = build_frame(type, payload);
    if (!frame) return;
    std::lock_guard lock(queue_mutex_);
    // A closed queue ("tcp-tx" ended, or the session was closed) drops the frame.
    queue_.send(std::move(*frame));
}

void ControlChannel::send_key_event(uint16_t scancode, uint8_t flags) {
    send_control(KeyEvent::kType, encode(KeyEvent{scancode, flags}));
}

void ControlChannel::send_key(uint16_t scancode, bool down) {
    if (swap_keys_) scancode = swap_ctrl_win(scancode);
    std::lock_guard lock(held_keys_mutex_);
    const uint64_t now = time_->now_us();
    uint8_t flags = 0;
    if (down) {
        auto [it, inserted] = held_keys_.try_emplace(scancode, now);
        if (inserted) {
            flags = KeyEvent::kDown;
        } else {
            const uint64_t elapsed = now > it->second ? now - it->second : 0;
            it->second = now;
            if (elapsed > kKeyHealGapUs) {
                core_log(fmt::format("key heal: sc=0x{:x} stuck {} ms", scancode, elapsed / 1000));
                send_key_event(scancode, 0);
                flags = KeyEvent::kDown;
            } else {
                flags = KeyEvent::kDown | KeyEvent::kRepeat;
            }
        }
    } else {
        held_keys_.erase(scancode);
    }
    // Queued before the lock is let go: a release_all_keys running meanwhile
    // then either finds this key in the map and releases it after this frame,
    // or ran entirely before it. Sending after the unlock could put a down
    // behind a concurrent release-all and leave the key down on the host.
    send_key_event(scancode, flags);
}

void ControlChannel::send_key_combo(std::span<const uint16_t> scancodes) {
    for (uint16_t code : scancodes) send_key_event(code, KeyEvent::kDown);
    for (auto it = scancodes.rbegin(); it != scancodes.rend(); ++it) send_key_event(*it, 0);
}

void ControlChannel::release_all_keys() {
    std::map<uint16_t, uint64_t> taken;
    {
        std::lock_guard lock(held_keys_mutex_);
        taken.swap(held_keys_);
    }
    for (const auto& [code, time] : taken) send_key_event(code, 0);
    send_control(ReleaseAll::kType, encode(ReleaseAll{}));
}

void ControlChannel::net_send_mouse_button(uint8_t button, uint8_t flags, uint16_t x, uint16_t y) {
    send_control(MouseButton::kType, encode(MouseButton{button, flags, x, y}));
}

void ControlChannel::net_send_button_up(uint8_t button, uint8_t flags) {
    net_send_mouse_button(button, flags | MouseButton::kNoMove, 0, 0);
}

void ControlChannel::send_wheel(int16_t horizontal, int16_t vertical) {
    send_control(MouseWheel::kType, encode(MouseWheel{horizontal, vertical}));
}

void ControlChannel::send_visibility(uint8_t visible) {
    send_control(Visibility::kType, encode(Visibility{visible != 0}));
}

void ControlChannel::net_send_viewport(uint32_t width, uint32_t height) {
    send_control(Viewport::kType, encode(Viewport{saturate_u16(width), saturate_u16(height)}));
}

void ControlChannel::send_clipboard(std::string_view text) {
    if (uint64_t{1} + text.size() > kClipboardPayloadLimit) return;
    ByteWriter w = writer_with_capacity(1 + text.size());
    w.put_u8(ClipboardText::kPlainText);
    w.put_bytes(text);
    send_control(ClipboardText::kType, w.bytes());
}

void ControlChannel::count_keyframe_request() {
    if (!stats_) return;
    stats_->keyframe_requests.fetch_add(1);
    stats_->report_keyframe_requests.fetch_add(1);
}

void ControlChannel::request_keyframe() {
    last_keyframe_us_.store(std::max<uint64_t>(time_->now_us(), 1));
    send_control(KeyframeRequest::kType, {});
    count_keyframe_request();
}

bool ControlChannel::request_keyframe_limited() {
    if (!claim_if_spaced(last_keyframe_us_, time_->now_us(), kKeyframeRequestSpacingUs)) return false;
    send_control(KeyframeRequest::kType, {});
    count_keyframe_request();
    return true;
}

void ControlChannel::send_datagram(ByteView datagram) {
    // Non-blocking: a datagram the system cannot take at once is dropped.
    (void)::sendto(input_socket_.fd(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&host_addr_), sizeof host_addr_);
}

void ControlChannel::send_mouse_move(uint16_t x, uint16_t y) {
    send_datagram(encode_mouse_move(token_, MouseMove{next_input_seq(), x, y}));
}

void ControlChannel::send_mouse_relative(int32_t dx, int32_t dy) {
    int64_t rest_x = dx;
    int64_t rest_y = dy;
    while (rest_x != 0 || rest_y != 0) {
        const int16_t step_x = motion_step(rest_x);
        const int16_t step_y = motion_step(rest_y);
        send_datagram(encode_mouse_delta(token_, MouseDelta{next_input_seq(), step_x, step_y}));
        rest_x -= step_x;
        rest_y -= step_y;
    }
}

void ControlChannel::close_queue() {
    Sender<Bytes> dropped;
    {
        std::lock_guard lock(queue_mutex_);
        dropped = std::move(queue_);
    }
}

std::vector<uint16_t> ControlChannel::held_keys() const {
    std::lock_guard lock(held_keys_mutex_);
    std::vector<uint16_t> codes;
    codes.reserve(held_keys_.size());
    for (const auto& [code, time] : held_keys_) codes.push_back(code);
    return codes;
}

}  // namespace vesko
