#include "core/base/panic.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <string>

#include <unistd.h>

#include <fmt/format.h>

#include "core/base/thread.h"

namespace vesko {

namespace {

void default_hook(const PanicInfo& info) {
    std::string name = current_thread_name();
    if (name.empty()) name = "<unnamed>";
    const std::string text = fmt::format("thread '{}' panicked at {}:{}:{}:\n{}\n", name, info.location.file_name(),
                                         info.location.line(), info.location.column(), info.message);
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
}

std::atomic<PanicHook> current_hook{default_hook};
std::atomic<bool> panicking{false};

[[noreturn]] void terminate_handler() {
    std::string message = "terminate called";
    if (auto ex = std::current_exception()) {
        try {
            std::rethrow_exception(ex);
        } catch (const std::exception& e) {
            message = fmt::format("uncaught exception: {}", e.what());
        } catch (...) {
            message = "uncaught exception of unknown type";
        }
    }
    panic(message);
}

}  // namespace

PanicHook take_panic_hook() { return current_hook.load(); }
void set_panic_hook(PanicHook hook) { current_hook.store(hook ? hook : default_hook); }

void panic(std::string_view message, std::source_location location) {
    // A panic inside the hook must not recurse.
    if (!panicking.exchange(true)) current_hook.load()(PanicInfo{message, location});
    std::abort();
}

void route_terminate_to_panic() { std::set_terminate(terminate_handler); }

}  // namespace vesko
