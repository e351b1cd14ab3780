// An InputSink that records what it is given, with a keymap the test chooses.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/input_sink.h"

namespace vesko::testing {

class FakeInputSink final : public InputSink {
public:
    using Keymap = std::map<std::string, uint8_t, std::less<>>;

    // keymap: the XKB names the desktop knows. None: the keymap could not be read.
    explicit FakeInputSink(std::optional<Keymap> keymap = Keymap{});

    bool has_keymap() const override { return keymap_.has_value(); }
    uint8_t keycode_for_name(std::string_view xkb_name) const override;
    Status inject(std::span<const InputEvent> events) override;

    // Every batch injected so far, in order.
    std::vector<std::vector<InputEvent>> batches() const;
    // Makes every later inject fail with error (none: succeed again); the batch is still recorded.
    void set_failure(std::optional<Error> error);

private:
    const std::optional<Keymap> keymap_;
    mutable std::mutex mutex_;  // guards batches_ and failure_
    std::vector<std::vector<InputEvent>> batches_;
    std::optional<Error> failure_;
};

}  // namespace vesko::testing
