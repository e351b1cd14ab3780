// The process log ("host.log", "switch-test.log") and the viewer trace log ("client.log").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vesko {

// "[{:10.3}] {}" with the seconds since the process clock's origin: to standard
// error and, while one is open, to the process log file.
void log_line(std::string message);
void log_line_str(std::string_view message);

// Makes <data folder>/name the process log file, truncated. On any failure nothing changes.
void open_log_file(std::string_view name);

// Appends "[{:6}ms] {}" to client.log once the first viewer session has begun;
// drops the line before that. The core library's log sink.
void trace(std::string_view message);

// One-time creation of the trace log (no file, start = now). Runs at most once.
void init_trace_log();

// At each viewer session start: restart the trace clock and recreate client.log
// (none when there is no data folder or it cannot be opened).
void begin_trace_session();

// The formatted lines, for tests.
std::string format_log_line(uint64_t micros, std::string_view message);
std::string format_trace_line(uint64_t millis, std::string_view message);

}  // namespace vesko
