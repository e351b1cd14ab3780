// The settings store: the records kept in "config.json", reading and writing
// that file, and the list of remembered hosts.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/data_protection.h"
#include "core/protocol/ports.h"

namespace vesko {

// Each enumeration's number is its index in menu ids and tables; the file holds its name.

// Stream size asked of the host: the host display's own size, or the nominal
// height of a 16:9 box (R2160 = 3840x2160 ... R720 = 1280x720).
enum class Resolution : uint8_t { Native, R2160, R1944, R1800, R1440, R1080, R720 };

// Bitrate class: bits-per-pixel classes, or Custom for `custom_mbps`.
enum class Quality : uint8_t { Smooth, High, Ultra, Original, Custom };

enum class Codec : uint8_t { Auto, H264, Hevc };

enum class Appearance : uint8_t { System, Light, Dark };

inline constexpr std::array<std::string_view, 7> kResolutionNames = {"Native", "R2160", "R1944", "R1800",
                                                                     "R1440",  "R1080", "R720"};
inline constexpr std::array<std::string_view, 5> kQualityNames = {"Smooth", "High", "Ultra", "Original", "Custom"};
inline constexpr std::array<std::string_view, 3> kCodecNames = {"Auto", "H264", "Hevc"};
inline constexpr std::array<std::string_view, 3> kAppearanceNames = {"System", "Light", "Dark"};

std::string_view enum_name(Resolution value);
std::string_view enum_name(Quality value);
std::string_view enum_name(Codec value);
std::string_view enum_name(Appearance value);

// The viewer's stream and window settings.
struct Settings {
    Resolution resolution = Resolution::R1440;
    uint16_t fps = 120;
    Quality quality = Quality::Ultra;
    uint32_t custom_mbps = 80;  // used when quality is Custom
    Codec codec = Codec::Auto;
    bool audio = true;
    bool clipboard = true;
    bool cursor_in_video = false;
    bool swap_ctrl_cmd = true;  // swap Ctrl and Windows/Command when the host is not a Windows host
    bool fullscreen = false;
    bool vsync = false;
    bool show_stats = true;
    bool show_toolbar = true;
    float edge_pos = 0.5f;  // centre of the fullscreen edge toolbar, fraction of the monitor width

    bool operator==(const Settings&) const = default;
};

// One remembered host. Identity: `addr` as exact text together with `port`.
// The password is plain text here; the file stores it protected under
// "password_protected", which has no field of its own.
struct SavedHost {
    std::string addr;
    uint16_t port = 0;
    std::string name;
    std::string password;  // empty when the user chose not to remember it
    uint32_t display_id = 0;
    uint64_t last_used = 0;     // Unix seconds at the end of the last session
    std::optional<uint8_t> os;  // HelloAck's host kind byte as sent; absent until a host has reported it
    // The "password_protected" text as read when it could not be opened (a damaged seal,
    // a missing or damaged key, another user's or PC's): written back as it was while
    // password is empty, so a passing key problem loses nothing.
    std::string unreadable_seal;

    // Whether the saved password exists but could not be read.
    bool password_unreadable() const { return password.empty() && !unreadable_seal.empty(); }

    bool operator==(const SavedHost&) const = default;
};

// This PC as a host. `password` is plain text here and stored like SavedHost's.
struct HostConfig {
    bool enabled = false;
    std::string password;  // empty: none yet, drawn when hosting starts
    uint16_t port = kDefaultControlPort;

    bool operator==(const HostConfig&) const = default;
};

struct UiConfig {
    bool close_to_tray = true;
    bool hide_during_session = true;
    Appearance appearance = Appearance::System;

    bool operator==(const UiConfig&) const = default;
};

struct Config {
    Settings settings;
    std::vector<SavedHost> hosts;  // newest first; remember_host keeps it to 20 distinct entries
    HostConfig host;
    UiConfig ui;

    bool operator==(const Config&) const = default;
};

inline constexpr size_t kMaxSavedHosts = 20;

// data_dir()/"config.json"; none when there is no data folder. Creates nothing.
std::optional<std::filesystem::path> config_path();

// The configuration from config.json. Never fails: no data folder, a missing or
// unreadable file and a file the reader rejects all give the default Config; so
// does one that is not a regular file or is over 4 MiB, which is refused unread
// (the open never waits). Creates nothing.
Config load_config(DataProtection& protection);

// Replaces config.json with config through a temporary file of this save's own
// (config.json.tmp.XXXXXX), renamed into place: whatever other processes save at
// the same time, config.json is always one whole save. Reports nothing; on a
// failure config.json keeps its old content and the temporary file is removed. A config.json the reader rejects is
// first kept as config.json.bad (a refused one is moved there).
void save_config(const Config& config, DataProtection& protection);

// The same against an explicit file.
Config load_config_from(const std::filesystem::path& file, DataProtection& protection);
void save_config_to(const std::filesystem::path& file, const Config& config, DataProtection& protection);

// The stored text of config: pretty-printed, passwords protected.
std::string config_to_json(const Config& config, DataProtection& protection);

// config read from bytes by the strict reading rules; none when they reject it.
// A password whose protected form does not unprotect reads as its plain value.
std::optional<Config> config_from_json(std::string_view bytes, DataProtection& protection);

// The first entry of the same identity, or null.
const SavedHost* find_saved_host(const std::vector<SavedHost>& hosts, std::string_view addr, uint16_t port);

// Puts entry at the front, dropping entries of its identity and those after the 20th.
// Does not save.
void remember_host(std::vector<SavedHost>& hosts, SavedHost entry);

// Whole seconds since 1970-01-01 00:00:00 UTC; 0 for an earlier clock.
uint64_t unix_time_secs();

}  // namespace vesko
