#include "platform/fake/fake_input_sink.h"

namespace vesko::testing {

FakeInputSink::FakeInputSink(std::optional<Keymap> keymap) : keymap_(std::move(keymap)) {}

uint8_t FakeInputSink::keycode_for_name(std::string_view xkb_name) const {
    if (!keymap_) return 0;
    const auto it = keymap_->find(xkb_name);
    return it == keymap_->end() ? 0 : it->second;
}

Status FakeInputSink::inject(std::span<const InputEvent> events) {
    std::lock_guard lock(mutex_);
    batches_.emplace_back(events.begin(), events.end());
    if (failure_) return fail(*failure_);
    return {};
}

std::vector<std::vector<InputEvent>> FakeInputSink::batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
}

void FakeInputSink::set_failure(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
}

}  // namespace vesko::testing
