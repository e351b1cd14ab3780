#include "host/input.h"

#include "core/protocol/set1_keys.h"

namespace vesko {

namespace {

constexpr int32_t kWheelNotch = 120;
constexpr int64_t kAbsoluteSpan = 65536;

// X numbers the buttons 1 left, 2 middle, 3 right; 8 and 9 are the side buttons.
constexpr uint8_t kXButtons[] = {1, 3, 2, 8, 9};
constexpr uint8_t kWheelUp = 4, kWheelDown = 5, kWheelLeft = 6, kWheelRight = 7;

uint8_t resolve(const InputSink& sink, const Set1Key& key) {
    if (!sink.has_keymap()) return static_cast<uint8_t>(key.evdev + 8);
    return sink.keycode_for_name(key.xkb_name);
}

// Whole notches out of the remainder, which keeps what is left (with the same sign).
int32_t take_notches(int32_t& rest, int16_t delta) {
    rest += delta;
    const int32_t notches = rest / kWheelNotch;
    rest -= notches * kWheelNotch;
    return notches;
}

void add_clicks(std::vector<InputEvent>& events, int32_t notches, uint8_t positive, uint8_t negative) {
    const uint8_t button = notches > 0 ? positive : negative;
    for (int32_t i = 0; i < (notches > 0 ? notches : -notches); ++i) {
        events.push_back(InputEvent::button(button, true));
        events.push_back(InputEvent::button(button, false));
    }
}

}  // namespace

InputInjector::InputInjector(const HostDisplay& display, std::shared_ptr<InputSink> sink)
    : left_(display.left), top_(display.top), right_(display.right), bottom_(display.bottom), sink_(std::move(sink)) {
    for (const Set1Key& key : set1_keys()) {
        const uint8_t code = resolve(*sink_, key);
        if (key.scan_code == kSet1Pause) {
            pause_key_ = code;
        } else if ((key.scan_code & 0xFF00) == kSet1ExtendedPrefix) {
            extended_keys_[key.scan_code & 0xFF] = code;
        } else {
            plain_keys_[key.scan_code & 0xFF] = code;
        }
    }
}

Result<std::shared_ptr<InputInjector>> InputInjector::open(const HostDisplay& display, const std::string& x_display) {
    auto sink = open_input_sink(x_display);
    if (!sink) return fail(std::move(sink.error()));
    return std::make_shared<InputInjector>(display, std::shared_ptr<InputSink>(std::move(*sink)));
}

InputEvent InputInjector::key_event(uint16_t scan_code, bool down) const {
    uint8_t code = 0;
    if (scan_code == kSet1Pause) {
        code = pause_key_;
    } else if ((scan_code & 0xFF00) == kSet1ExtendedPrefix) {
        code = extended_keys_[scan_code & 0xFF];
    } else if ((scan_code & 0xFF00) == 0) {
        code = plain_keys_[scan_code];
    }
    return InputEvent::key(code, down);
}

InputEvent InputInjector::absolute_move(uint16_t x, uint16_t y) const {
    // x = 65535 lands on the last column, never on the exclusive right edge.
    const int64_t px = left_ + int64_t{x} * (int64_t{right_} - left_) / kAbsoluteSpan;
    const int64_t py = top_ + int64_t{y} * (int64_t{bottom_} - top_) / kAbsoluteSpan;
    return InputEvent::motion(static_cast<int32_t>(px), static_cast<int32_t>(py));
}

void InputInjector::inject_input(std::span<const InputEvent> events) {
    // A key the desktop's keymap lacks resolves to 0 and is not sent at all.
    std::vector<InputEvent> deliverable;
    deliverable.reserve(events.size());
    for (const InputEvent& e : events) {
        if (e.kind != InputEvent::Kind::Key || e.code != 0) deliverable.push_back(e);
    }
    if (deliverable.empty()) return;
    (void)sink_->inject(deliverable);
}

void InputInjector::inject_key(uint16_t scan_code, bool down) {
    std::lock_guard lock(held_mutex_);
    if (down) {
        held_keys_.insert(scan_code);
    } else {
        held_keys_.erase(scan_code);
    }
    const InputEvent event = key_event(scan_code, down);
    inject_input({&event, 1});
}

void InputInjector::inject_button(uint8_t button, bool down, bool no_move, uint16_t x, uint16_t y) {
    if (button >= std::size(kXButtons)) return;
    std::lock_guard lock(held_mutex_);
    const uint8_t bit = static_cast<uint8_t>(1u << button);
    held_buttons_ = static_cast<uint8_t>(down ? held_buttons_ | bit : held_buttons_ & ~bit);
    std::vector<InputEvent> events;
    if (!no_move) events.push_back(absolute_move(x, y));
    events.push_back(InputEvent::button(kXButtons[button], down));
    inject_input(events);
}

void InputInjector::inject_wheel(int16_t horizontal, int16_t vertical) {
    int32_t vertical_notches = 0;
    int32_t horizontal_notches = 0;
    {
        std::lock_guard lock(wheel_mutex_);
        vertical_notches = take_notches(wheel_rest_vertical_, vertical);
        horizontal_notches = take_notches(wheel_rest_horizontal_, horizontal);
    }
    std::vector<InputEvent> events;
    // A positive vertical delta turns the wheel away from the user; a positive horizontal
    // one tilts it to the right.
    add_clicks(events, vertical_notches, kWheelUp, kWheelDown);
    add_clicks(events, horizontal_notches, kWheelRight, kWheelLeft);
    inject_input(events);
}

void InputInjector::inject_absolute_move(uint16_t x, uint16_t y) {
    const InputEvent event = absolute_move(x, y);
    inject_input({&event, 1});
}

void InputInjector::inject_relative_move(int16_t dx, int16_t dy) {
    const InputEvent event = InputEvent::relative_motion(dx, dy);
    inject_input({&event, 1});
}

void InputInjector::release_held_keys() {
    std::lock_guard lock(held_mutex_);
    std::vector<InputEvent> events;
    for (const uint16_t scan_code : held_keys_) events.push_back(key_event(scan_code, false));
    held_keys_.clear();
    for (size_t button = 0; button < std::size(kXButtons); ++button) {
        if (held_buttons_ & (1u << button)) events.push_back(InputEvent::button(kXButtons[button], false));
    }
    held_buttons_ = 0;
    inject_input(events);
}

}  // namespace vesko
