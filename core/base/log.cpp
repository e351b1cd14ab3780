#include "core/base/log.h"

#include <atomic>
#include <string>

#include <unistd.h>

#include "core/base/file_descriptor.h"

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
    write_all(STDERR_FILENO, text);
}

}  // namespace vesko
