#include "core/log/logs.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/base/clock.h"
#include "core/base/data_dir.h"
#include "core/base/file_descriptor.h"

namespace vesko {

namespace {

// Serialises the standard-error copies of log_line, so a line that needs more
// than one write call still stands whole.
std::mutex stderr_mutex;

void write_stderr(std::string_view text) {
    std::lock_guard lock(stderr_mutex);
    write_all(STDERR_FILENO, text);  // no standard error: the copy is dropped
}

FileDescriptor open_truncated(std::string_view name) {
    auto dir = ensure_data_dir();
    if (!dir) return {};
    const auto path = *dir / std::string(name);
    return FileDescriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}

// The log files are written straight to the system, unbuffered; a failed write is ignored.
struct ProcessLog {
    std::mutex mutex;  // guards file; held for one write or one swap
    FileDescriptor file;
};
// Never destroyed: threads that are never joined may still log while the process exits.
ProcessLog& process_log() {
    static ProcessLog* log = new ProcessLog;
    return *log;
}

struct TraceLog {
    std::mutex mutex;  // guards file and start; held for one write or one swap
    FileDescriptor file;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};
// Null until init_trace_log has run; that completion is the gate trace tests
// first. Never destroyed, like the process log.
std::once_flag trace_once;
std::atomic<TraceLog*> trace_log{nullptr};

}  // namespace

std::string format_log_line(uint64_t micros, std::string_view message) {
    const double seconds = static_cast<double>(micros) / 1'000'000.0;
    return fmt::format("[{:10.3f}] {}\n", seconds, message);
}

std::string format_trace_line(uint64_t millis, std::string_view message) {
    return fmt::format("[{:6}ms] {}\n", millis, message);
}

void log_line(std::string message) { log_line_str(message); }

void log_line_str(std::string_view message) {
    const std::string line = format_log_line(now_micros(), message);
    write_stderr(line);
    auto& log = process_log();
    std::lock_guard lock(log.mutex);
    if (log.file.valid()) write_all(log.file.get(), line);
}

void open_log_file(std::string_view name) {
    FileDescriptor file = open_truncated(name);
    if (!file.valid()) return;
    auto& log = process_log();
    std::lock_guard lock(log.mutex);
    log.file = std::move(file);
}

void init_trace_log() {
    std::call_once(trace_once, [] { trace_log.store(new TraceLog, std::memory_order_release); });
}

void begin_trace_session() {
    init_trace_log();
    TraceLog* log = trace_log.load(std::memory_order_acquire);
    std::lock_guard lock(log->mutex);
    log->start = std::chrono::steady_clock::now();
    log->file = open_truncated("client.log");
}

void trace(std::string_view message) {
    TraceLog* log = trace_log.load(std::memory_order_acquire);
    if (log == nullptr) return;
    std::lock_guard lock(log->mutex);
    if (!log->file.valid()) return;
    const auto now = std::chrono::steady_clock::now();
    const uint64_t millis =
        now < log->start
            ? 0
            : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - log->start).count());
    write_all(log->file.get(), format_trace_line(millis, message));
}

}  // namespace vesko
