#include "core/log/fatal_exit.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace vesko {

namespace {

std::atomic<MessageBoxFn> message_box{nullptr};

bool display_available() {
    const char* x = std::getenv("DISPLAY");
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    return (x != nullptr && *x != '\0') || (wl != nullptr && *wl != '\0');
}

}  // namespace

void set_fatal_message_box(MessageBoxFn show) { message_box.store(show); }

void fatal_exit(std::string_view text) {
    const std::string line = fmt::format("error: {}\n", text);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    if (MessageBoxFn show = message_box.load(); show != nullptr && display_available()) show(text);
    std::exit(1);
}

}  // namespace vesko
