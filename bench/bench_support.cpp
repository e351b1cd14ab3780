#include "bench/bench_support.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include <unistd.h>

namespace vesko::bench {

std::filesystem::path vesko_executable() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "client" / "vesko";
}

uint64_t process_cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces: the fields count from its end.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    uint64_t utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return utime + stime;
}

double clock_ticks_per_second() { return static_cast<double>(sysconf(_SC_CLK_TCK)); }

CpuTicks machine_ticks() {
    std::ifstream in("/proc/stat");
    std::string name;
    in >> name;
    CpuTicks t;
    uint64_t value = 0;
    for (int i = 1; i <= 8 && in >> value; ++i) {
        t.total += value;
        if (i == 8) t.steal = value;
    }
    return t;
}

double steal_percent(const CpuTicks& before, const CpuTicks& after) {
    if (after.total <= before.total) return 0;
    return 100.0 * static_cast<double>(after.steal - before.steal) / static_cast<double>(after.total - before.total);
}

double load_average() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

std::string last_line_with(const std::filesystem::path& folder, const std::string& name, const std::string& marker) {
    std::string found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec)) {
        if (entry.path().filename() != name) continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            if (const size_t at = line.find(marker); at != std::string::npos) found = line.substr(at + marker.size());
        }
    }
    return found;
}

}  // namespace vesko::bench
