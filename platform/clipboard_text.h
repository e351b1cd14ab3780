// The text both ends of clipboard sync put on and take from a desktop clipboard: the host's
// "host-clipboard" thread and the viewer's session window each call these on their own thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "platform/clipboard.h"

namespace vesko {

// A clipboard text is considered up to this many UTF-16 units; the rest is cut off.
inline constexpr size_t kClipboardReadUnits = 4'194'304;
// What those units can take in UTF-8: the most read_clipboard_text asks of the system.
inline constexpr size_t kClipboardReadBytes = 3 * kClipboardReadUnits;

// The clipboard's text with every CR LF turned into LF: cut at its first NUL, invalid UTF-8
// replaced by U+FFFD, at most kClipboardReadUnits UTF-16 units. None when the clipboard
// holds no text; an error when it cannot be read.
Result<std::optional<std::string>> read_clipboard_text(Clipboard& clipboard);

// Puts text on the clipboard with LF line ends (this desktop's convention; CR LF from the
// viewer becomes LF) and returns the clipboard's change count right after the write; an
// error when the clipboard could not be taken.
Result<uint32_t> write_clipboard_text(Clipboard& clipboard, std::string_view text);

// A copy in which every CR LF pair is a single LF, scanning left to right; a lone CR stays.
std::string crlf_to_lf(std::string_view text);

}  // namespace vesko
