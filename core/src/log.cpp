#include "core/src/log.h"

#include <atomic>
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
    // One write, so lines of different threads do not interleave; no stderr is not an error.
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace vesko
