// config.json on disk: where it lives, loading, the crash-safe replacement on
// save, and the list of remembered hosts.
#include "core/config/config.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/data_dir.h"
#include "core/base/file_descriptor.h"
#include "core/base/log.h"
#include "core/base/regular_file.h"

namespace vesko {

namespace {

constexpr mode_t kPrivateFile = 0600;  // the file holds (protected) passwords

template <class E, size_t N>
std::string_view name_or_default(E value, const std::array<std::string_view, N>& names, E fallback) {
    const auto index = static_cast<size_t>(value);
    return index < N ? names[index] : names[static_cast<size_t>(fallback)];
}

// Far above any configuration this program writes (a few KiB), far below what
// would strain memory: a larger config.json is refused unread.
constexpr size_t kMaxConfigBytes = size_t{4} << 20;

// What reading config.json found.
struct FileRead {
    enum class Outcome {
        Unreadable,  // missing, a folder, or a failed read: the defaults, nothing kept aside
        Refused,     // a FIFO, device or socket, or oversize: rejected like a file the reader rejects
        Read,
    };
    Outcome outcome = Outcome::Unreadable;
    std::string bytes;
};

// Only a regular file is read, and only up to kMaxConfigBytes: config.json may be
// a FIFO (an open that would wait for a writer), or a link to a device that never ends.
FileRead read_config_file(const std::filesystem::path& file) {
    auto bytes = read_regular_file(file, kMaxConfigBytes);
    if (bytes) return {FileRead::Outcome::Read, std::move(*bytes)};
    if (bytes.error().kind() == ErrorKind::InvalidData) return {FileRead::Outcome::Refused, {}};
    return {};
}

// Writes bytes to file (created or truncated, owner-only) and flushes them to the
// disk, so that a rename onto it can never leave an empty or partial file behind.
bool write_file_durably(const std::filesystem::path& file, std::string_view bytes) {
    FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFile));
    if (fd.get() < 0) return false;
    // An existing file keeps its old mode through open.
    if (::fchmod(fd.get(), kPrivateFile) != 0) return false;
    if (!write_all(fd.get(), bytes)) return false;
    if (::fsync(fd.get()) != 0) return false;
    return fd.close();
}

// Writes bytes to a new owner-only file of this save's own beside file and flushes
// them to the disk; its path, or none (leaving nothing behind) on a failure. Two
// processes saving at once each write their own file, so whichever rename comes
// last leaves one whole save, never an interleaving of two.
std::optional<std::string> write_temporary_file(const std::filesystem::path& file, std::string_view bytes) {
    std::string temporary = file.string() + ".tmp.XXXXXX";
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));  // mode 0600
    if (fd.get() < 0) return std::nullopt;
    const bool written = write_all(fd.get(), bytes);
    if (written && ::fsync(fd.get()) == 0 && fd.close()) return temporary;
    ::unlink(temporary.c_str());
    return std::nullopt;
}

// Makes a finished rename survive a power cut; failures change nothing that matters now.
void sync_folder(const std::filesystem::path& folder) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

// Validating a file needs no passwords; this stands in for the user's protection.
class NoProtection final : public DataProtection {
public:
    Result<std::vector<uint8_t>> protect(std::span<const uint8_t>) override { return fail("no protection"); }
    Result<std::vector<uint8_t>> unprotect(std::span<const uint8_t>) override { return fail("no protection"); }
};

// A file the reader rejects loads as the defaults, and the save that follows would
// replace it: it may be a hand edit one typo away from right, so it is kept aside.
// A refused one is moved aside unread.
void keep_rejected_file(const std::filesystem::path& file) {
    const auto kept = std::filesystem::path(file).replace_extension("json.bad");
    const FileRead read = read_config_file(file);
    if (read.outcome == FileRead::Outcome::Refused) {
        ::rename(file.c_str(), kept.c_str());
        return;
    }
    if (read.outcome != FileRead::Outcome::Read) return;
    NoProtection none;
    if (config_from_json(read.bytes, none)) return;
    write_file_durably(kept, read.bytes);
}

}  // namespace

std::string_view enum_name(Resolution value) { return name_or_default(value, kResolutionNames, Resolution::R1440); }
std::string_view enum_name(Quality value) { return name_or_default(value, kQualityNames, Quality::Ultra); }
std::string_view enum_name(Codec value) { return name_or_default(value, kCodecNames, Codec::Auto); }
std::string_view enum_name(Appearance value) { return name_or_default(value, kAppearanceNames, Appearance::System); }

std::optional<std::filesystem::path> config_path() {
    auto dir = data_dir();
    if (!dir) return std::nullopt;
    return *dir / "config.json";
}

Config load_config(DataProtection& protection) {
    auto file = config_path();
    if (!file) return Config{};
    return load_config_from(*file, protection);
}

Config load_config_from(const std::filesystem::path& file, DataProtection& protection) {
    const FileRead read = read_config_file(file);
    if (read.outcome != FileRead::Outcome::Read) return Config{};
    Config config = config_from_json(read.bytes, protection).value_or(Config{});
    for (const SavedHost& host : config.hosts) {
        if (!host.password_unreadable()) continue;
        core_log(
            fmt::format("the saved password for {}:{} could not be read; it is kept as it was until a new "
                        "one is entered",
                        host.addr, host.port));
    }
    return config;
}

void save_config(const Config& config, DataProtection& protection) {
    auto file = config_path();
    if (!file) return;
    // A folder that cannot be created shows up as the failed write below.
    ensure_data_dir();
    save_config_to(*file, config, protection);
}

void save_config_to(const std::filesystem::path& file, const Config& config, DataProtection& protection) {
    const std::string text = config_to_json(config, protection);
    keep_rejected_file(file);
    const auto temporary = write_temporary_file(file, text);
    if (!temporary) return;
    // On failure config.json keeps its old content.
    if (::rename(temporary->c_str(), file.c_str()) != 0) {
        ::unlink(temporary->c_str());
        return;
    }
    sync_folder(file.parent_path().empty() ? "." : file.parent_path());
}

const SavedHost* find_saved_host(const std::vector<SavedHost>& hosts, std::string_view addr, uint16_t port) {
    for (const SavedHost& host : hosts) {
        if (host.addr == addr && host.port == port) return &host;
    }
    return nullptr;
}

void remember_host(std::vector<SavedHost>& hosts, SavedHost entry) {
    std::erase_if(hosts, [&](const SavedHost& h) { return h.addr == entry.addr && h.port == entry.port; });
    hosts.insert(hosts.begin(), std::move(entry));
    if (hosts.size() > kMaxSavedHosts) hosts.resize(kMaxSavedHosts);
}

uint64_t unix_time_secs() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

}  // namespace vesko
