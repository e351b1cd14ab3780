// The path every mode ends on when it cannot go on: the text on standard error, in a
// message box where there is a display to show one, and exit code 1.
#pragma once

#include <string_view>

namespace vesko {

// "error: {}" on standard error, the message box where a display can show one, exit code 1.
[[noreturn]] void fatal_exit(std::string_view text);

// Shows text in an error box captioned "vesko"; returns when it is closed. Without a
// display (no DISPLAY / WAYLAND_DISPLAY) it shows nothing and returns at once. Set at
// start-up by builds that have a window; without one fatal_exit only writes the text.
using MessageBoxFn = void (*)(std::string_view text);
void set_fatal_message_box(MessageBoxFn show);

}  // namespace vesko
