// What the benches that run the real vesko program read off the machine and off the
// programs they start: CPU time from /proc, the machine's steal time and load, and the
// figures the programs write to their logs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <sys/types.h>

namespace vesko::bench {

// The vesko executable of the build this bench belongs to.
std::filesystem::path vesko_executable();

// utime + stime of a process and its threads, in clock ticks.
uint64_t process_cpu_ticks(pid_t pid);

// Clock ticks a second, to turn ticks into seconds.
double clock_ticks_per_second();

// The "cpu" line of /proc/stat: all ticks and the stolen ones.
struct CpuTicks {
    uint64_t total = 0;
    uint64_t steal = 0;
};

CpuTicks machine_ticks();

// The share of the machine's CPU time stolen between two readings, in per cent.
double steal_percent(const CpuTicks& before, const CpuTicks& after);

// The one-minute load average.
double load_average();

// The last line of a file under folder named name that contains marker, without its
// marker and anything before it; empty when there is none.
std::string last_line_with(const std::filesystem::path& folder, const std::string& name, const std::string& marker);

}  // namespace vesko::bench
