#include "core/base/log.h"

#include <atomic>
#include <cerrno>
#include <string>

#include <unistd.h>

namespace vesko {

namespace {
std::atomic<LogSink> log_sink{nullptr};
}

void set_log_sink(LogSink sink) {
    LogSink expected = nullptr;
    log_sink.compare_exchange_strong(expected, sink, std::memory_order_acq_rel);
}

void core_log(std::string_view line) {
    if (LogSink sink = log_sink.load(std::memory_order_acquire)) {
        sink(line);
        return;
    }
    std::string text(line);
    text.push_back('\n');
    // Line and line end in one write (continued only after a short write), so
    // lines of different threads do not interleave; without a standard error
    // the line is dropped silently.
    std::string_view left = text;
    while (!left.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        left.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace vesko
