// The desktop's clipboard text, for clipboard sync between host and viewer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace vesko {

// One desktop clipboard. Every member but wake() belongs to the one thread that uses the
// object; the object answers other applications' requests for the text it put on the
// clipboard only while that thread is inside one of its calls, so an owner of the clipboard
// should spend its idle time in wait_for_change.
class Clipboard {
public:
    virtual ~Clipboard() = default;

    // The text on the clipboard as its owner hands it over (UTF-8 as given: it may be invalid
    // or hold NULs), cut to its first max_bytes bytes when it is longer. None when the
    // clipboard holds no text (no owner, or content without a text form). An error says why
    // a text could not be had: its owner did not answer or broke off, or the desktop is gone.
    virtual Result<std::optional<std::string>> read_text(size_t max_bytes) = 0;

    // Makes text the clipboard's content, kept in memory until another application takes the
    // clipboard. An error says why the clipboard could not be taken.
    virtual Status write_text(std::string_view text) = 0;

    // Advances by at least one with every change of the clipboard's owner or content. A
    // successful write_text advances it before returning, and the change that write causes is
    // not counted again later: the count read right after a write stands for that write.
    virtual uint32_t change_count() const = 0;

    // Returns once change_count() differs from seen, after wake(), or when timeout has passed;
    // may return early.
    virtual void wait_for_change(uint32_t seen, std::chrono::milliseconds timeout) = 0;

    // From any thread: makes the running or the next wait_for_change return.
    virtual void wake() = 0;
};

// The CLIPBOARD selection of X display x_display (empty: the DISPLAY variable), through an
// X connection of its own that lives as long as the object.
Result<std::shared_ptr<Clipboard>> open_desktop_clipboard(const std::string& x_display = {});

}  // namespace vesko
