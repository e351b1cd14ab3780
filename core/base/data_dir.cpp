#include "core/base/data_dir.h"

#include <cstdlib>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace vesko {

namespace {

std::optional<std::string> env_nonempty(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

}  // namespace

std::optional<std::filesystem::path> data_dir() {
    if (auto appdata = env_nonempty("APPDATA")) return std::filesystem::path(*appdata) / "vesko";
    if (auto xdg = env_nonempty("XDG_CONFIG_HOME")) return std::filesystem::path(*xdg) / "vesko";
    if (auto home = env_nonempty("HOME")) return std::filesystem::path(*home) / ".config" / "vesko";
    return std::nullopt;
}

std::optional<std::filesystem::path> ensure_data_dir() {
    auto dir = data_dir();
    if (!dir) return std::nullopt;
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec && !std::filesystem::is_directory(*dir)) return std::nullopt;
    ::chmod(dir->c_str(), 0700);
    return dir;
}

std::string computer_name(std::string_view fallback) {
    if (auto name = env_nonempty("COMPUTERNAME")) return *name;
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
    return std::string(fallback);
}

}  // namespace vesko
