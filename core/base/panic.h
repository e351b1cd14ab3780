// Internal invariant failures. A panic runs the installed hook chain, then aborts:
// nothing relies on unwinding to recover.
#pragma once

#include <string_view>

#include "core/base/source_location.h"

namespace vesko {

struct PanicInfo {
    std::string_view message;
    std::source_location location;
};

// A hook receives the panic before the process ends.
using PanicHook = void (*)(const PanicInfo& info);

// The current hook (the default one prints "thread '<name>' panicked at file:line:col:\n<message>"
// to standard error).
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

// Calls the hook, then aborts.
[[noreturn]] void panic(std::string_view message, std::source_location location = std::source_location::current());

// Uncaught C++ exceptions and std::terminate become panics.
void route_terminate_to_panic();

}  // namespace vesko

#define VESKO_ASSERT(cond)                                       \
    do {                                                         \
        if (!(cond)) ::vesko::panic("assertion failed: " #cond); \
    } while (0)
