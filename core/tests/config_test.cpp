#include <cfloat>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/base/log.h"
#include "core/config/config.h"
#include "platform/fake/fake_protection.h"

namespace vesko {
void PrintTo(const Config& config, std::ostream* os);
// Failure messages show a Config as its stored text.
void PrintTo(const Config& config, std::ostream* os) {
    testing::FakeProtection protection;
    *os << "\n" << config_to_json(config, protection);
}
}  // namespace vesko

using namespace vesko;
using vesko::testing::FakeProtection;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultText = R"({
  "settings": {
    "resolution": "R1440",
    "fps": 120,
    "quality": "Ultra",
    "custom_mbps": 80,
    "codec": "Auto",
    "audio": true,
    "clipboard": true,
    "cursor_in_video": false,
    "swap_ctrl_cmd": true,
    "fullscreen": false,
    "vsync": false,
    "show_stats": true,
    "show_toolbar": true,
    "edge_pos": 0.5
  },
  "hosts": [],
  "host": {
    "enabled": false,
    "password": "",
    "port": 47800,
    "password_protected": ""
  },
  "ui": {
    "close_to_tray": true,
    "hide_during_session": true,
    "appearance": "System"
  }
})";

std::string repeat(std::string_view piece, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += piece;
    return s;
}

std::string nested_arrays(size_t levels) { return repeat("[", levels) + repeat("]", levels); }

std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_bytes(const fs::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

mode_t file_mode(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return st.st_mode & 07777;
}

std::optional<Config> parse(std::string_view text) {
    FakeProtection protection;
    return config_from_json(text, protection);
}

std::string write(const Config& config) {
    FakeProtection protection;
    return config_to_json(config, protection);
}

Config defaults_with(const std::function<void(Config&)>& change) {
    Config c;
    change(c);
    return c;
}

SavedHost host(std::string addr, uint16_t port, std::string name = {}) {
    SavedHost h;
    h.addr = std::move(addr);
    h.port = port;
    h.name = std::move(name);
    return h;
}

// The base64 "password_protected" text the writer stores for password under protection.
std::string stored_form(const std::string& password, FakeProtection& protection) {
    Config c;
    c.host.password = password;
    const std::string text = config_to_json(c, protection);
    const std::string key = "\"password_protected\": \"";
    const size_t at = text.find(key) + key.size();
    return text.substr(at, text.find('"', at) - at);
}

// The "password_protected" text of the first saved host in a written file.
std::string first_saved_host_seal(const std::string& text) {
    const std::string key = "\"password_protected\": \"";
    const size_t at = text.find(key, text.find("\"hosts\"")) + key.size();
    return text.substr(at, text.find('"', at) - at);
}

// A private data folder: APPDATA points into a fresh temporary folder for one test.
class ConfigFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vesko-config-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        for (const char* name : {"APPDATA", "XDG_CONFIG_HOME", "HOME"}) {
            const char* value = std::getenv(name);
            saved_env_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        ::setenv("APPDATA", (root_ / "appdata").c_str(), 1);
        folder_ = root_ / "appdata" / "vesko";
        file_ = folder_ / "config.json";
    }
    void TearDown() override {
        for (auto& [name, value] : saved_env_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        std::error_code ec;
        fs::permissions(folder_, fs::perms::owner_all, ec);
        fs::remove_all(root_, ec);
    }

    fs::path root_, folder_, file_;
    FakeProtection protection_;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

// The names in a folder.
std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// Makes writing past max_bytes into any file fail (EFBIG) for its length, root or not.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t max_bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = max_bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit saved_{};
    sighandler_t old_handler_ = SIG_DFL;
};

// Makes renaming onto a file fail: the immutable flag for root (who ignores
// permissions), else a folder without write permission.
class RenameBlocker {
public:
    RenameBlocker(fs::path file, fs::path folder) : file_(std::move(file)), folder_(std::move(folder)) {
        if (::geteuid() == 0) {
            int fd = ::open(file_.c_str(), O_RDONLY);
            int flags = 0;
            if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                flags |= FS_IMMUTABLE_FL;
                immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
            }
            if (fd >= 0) ::close(fd);
            active_ = immutable_;
        } else {
            active_ = ::chmod(folder_.c_str(), 0500) == 0;
        }
    }
    ~RenameBlocker() {
        if (immutable_) {
            int fd = ::open(file_.c_str(), O_RDONLY);
            int flags = 0;
            if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
            }
            if (fd >= 0) ::close(fd);
        } else {
            ::chmod(folder_.c_str(), 0700);
        }
    }
    bool active() const { return active_; }

private:
    fs::path file_, folder_;
    bool immutable_ = false;
    bool active_ = false;
};

}  // namespace

TEST(ConfigWrite, DefaultConfigurationIsTheFixedText) { EXPECT_EQ(write(Config{}), kDefaultText); }

TEST(ConfigWrite, HostsAreWrittenOneObjectPerEntry) {
    Config c;
    SavedHost a = host("192.168.1.5", 47800, "studio");
    a.display_id = 2;
    a.last_used = 1700000000;
    a.os = 1;
    c.hosts = {a, host("mac.local", 1, "mac")};
    const std::string text = write(c);
    const std::string expected_hosts = R"(  "hosts": [
    {
      "addr": "192.168.1.5",
      "port": 47800,
      "name": "studio",
      "password": "",
      "display_id": 2,
      "last_used": 1700000000,
      "os": 1,
      "password_protected": ""
    },
    {
      "addr": "mac.local",
      "port": 1,
      "name": "mac",
      "password": "",
      "display_id": 0,
      "last_used": 0,
      "os": null,
      "password_protected": ""
    }
  ],
  "host": {)";
    EXPECT_NE(text.find(expected_hosts), std::string::npos) << text;
    EXPECT_EQ(parse(text), c);
}

TEST(ConfigWrite, TextsAreEscapedAndReadBack) {
    struct Case {
        std::string name;
        std::string_view written;
    } cases[] = {
        {"plain", R"("plain")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\Users", R"("C:\\Users")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"a/b", R"("a/b")"},
        {"书房 é 😀", R"("书房 é 😀")"},
    };
    for (const Case& k : cases) {
        Config c;
        c.hosts = {host("h", 1, k.name)};
        const std::string text = write(c);
        EXPECT_NE(text.find("\"name\": " + std::string(k.written) + ",\n"), std::string::npos) << text;
        auto back = parse(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(back->hosts.at(0).name, k.name);
    }
}

TEST(ConfigWrite, EdgePosIsShortestPlainDecimal) {
    struct Case {
        float value;
        std::string_view written;
    } cases[] = {
        {0.0f, "0.0"},
        {1.0f, "1.0"},
        {0.5f, "0.5"},
        {0.1f, "0.1"},
        {0.7f, "0.7"},
        {0.125f, "0.125"},
        {1.0f / 3.0f, "0.33333334"},
        {std::nextafter(1.0f, 0.0f), "0.99999994"},
        {1e-7f, "0.0000001"},
        {-0.0f, "-0.0"},
        {2.0f, "2.0"},
    };
    for (const Case& k : cases) {
        Config c;
        c.settings.edge_pos = k.value;
        const std::string text = write(c);
        EXPECT_NE(text.find("\"edge_pos\": " + std::string(k.written) + "\n"), std::string::npos) << text;
        auto back = parse(text);
        ASSERT_TRUE(back);
        EXPECT_EQ(std::bit_cast<uint32_t>(back->settings.edge_pos), std::bit_cast<uint32_t>(k.value)) << k.written;
    }
}

// A non-finite position has no JSON form; written as-is the whole file would be
// rejected on the next load.
TEST(ConfigWrite, NonFiniteEdgePosIsNeverWritten) {
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()}) {
        Config c;
        c.settings.edge_pos = bad;
        c.settings.fps = 60;
        c.hosts = {host("kept", 5)};
        const std::string text = write(c);
        EXPECT_NE(text.find("\"edge_pos\": 0.5\n"), std::string::npos) << text;
        auto back = parse(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(back->settings.fps, 60);
        EXPECT_EQ(back->hosts, c.hosts);
    }
}

TEST(ConfigRead, AcceptedFiles) {
    struct Case {
        const char* what;
        std::string text;
        std::function<void(Config&)> expect;
    };
    const auto none = [](Config&) {};
    const Case cases[] = {
        {"empty object", "{}", none},
        {"empty array", "[]", none},
        {"white space around", " \t\r\n{}\r\n\t ", none},
        {"only fps", R"({"settings": {"fps": 60}})", [](Config& c) { c.settings.fps = 60; }},
        {"integer maxima",
         R"({"settings": {"fps": 65535, "custom_mbps": 4294967295},
             "hosts": [{"port": 65535, "display_id": 4294967295, "last_used": 18446744073709551615, "os": 255}]})",
         [](Config& c) {
             c.settings.fps = 65535;
             c.settings.custom_mbps = 4294967295u;
             SavedHost h;
             h.port = 65535;
             h.display_id = 4294967295u;
             h.last_used = std::numeric_limits<uint64_t>::max();
             h.os = 255;
             c.hosts = {h};
         }},
        {"zeros", R"({"settings": {"fps": 0}, "host": {"port": 0}})",
         [](Config& c) {
             c.settings.fps = 0;
             c.host.port = 0;
         }},
        {"os null is absent, 0 present", R"({"hosts": [{"os": null}, {"os": 0}]})",
         [](Config& c) {
             c.hosts = {SavedHost{}, SavedHost{}};
             c.hosts[1].os = 0;
         }},
        {"empty host element", R"({"hosts": [{}]})", [](Config& c) { c.hosts = {SavedHost{}}; }},
        {"every enum name",
         R"({"settings": {"resolution": "Native", "quality": "Original", "codec": "H264"}, "ui": {"appearance": "Light"}})",
         [](Config& c) {
             c.settings.resolution = Resolution::Native;
             c.settings.quality = Quality::Original;
             c.settings.codec = Codec::H264;
             c.ui.appearance = Appearance::Light;
         }},
        {"one-key enum objects",
         R"({"settings": {"resolution": {"R720": null}, "quality": {"Custom": null}, "codec": {"Hevc": null}},
             "ui": {"appearance": {"Dark": null}}})",
         [](Config& c) {
             c.settings.resolution = Resolution::R720;
             c.settings.quality = Quality::Custom;
             c.settings.codec = Codec::Hevc;
             c.ui.appearance = Appearance::Dark;
         }},
        {"keys in any order", R"({"ui": {"close_to_tray": false}, "settings": {"vsync": true, "audio": false}})",
         [](Config& c) {
             c.ui.close_to_tray = false;
             c.settings.vsync = true;
             c.settings.audio = false;
         }},
        {"unknown keys with any value, repeated",
         R"({"extra": {"a": [1, -2.5e3, {"b": null, "b": "x"}], "c": "\u00e9"}, "extra": true,
             "settings": {"future": [[{}]], "fps": 30}, "hosts": [{"new": {}, "addr": "a"}],
             "host": {"x": null}, "ui": {"y": []}})",
         [](Config& c) {
             c.settings.fps = 30;
             c.hosts = {host("a", 0)};
         }},
        {"key after escapes", R"({"settings": {"f\u0070s": 90}})", [](Config& c) { c.settings.fps = 90; }},
        {"text escapes", R"({"hosts": [{"name": "a\"b\\c\/d\u00e9\ud83d\ude00\n"}]})",
         [](Config& c) { c.hosts = {host("", 0, "a\"b\\c/dé😀\n")}; }},
        {"edge_pos integer 1", R"({"settings": {"edge_pos": 1}})", [](Config& c) { c.settings.edge_pos = 1.0f; }},
        {"edge_pos exponent", R"({"settings": {"edge_pos": 2.5E-1}})", [](Config& c) { c.settings.edge_pos = 0.25f; }},
        {"edge_pos beyond float range", R"({"settings": {"edge_pos": 1e39}})",
         [](Config& c) { c.settings.edge_pos = std::numeric_limits<float>::infinity(); }},
        {"edge_pos just above FLT_MAX rounds to it", R"({"settings": {"edge_pos": -3.40282356e38}})",
         [](Config& c) { c.settings.edge_pos = -FLT_MAX; }},
        {"edge_pos underflow", R"({"settings": {"edge_pos": 1e-60}})", [](Config& c) { c.settings.edge_pos = 0; }},
        {"hand-written host list loads unchanged", R"({"hosts": [{"addr": "a", "port": 1}, {"addr": "a", "port": 1}]})",
         [](Config& c) {
             c.hosts = {host("a", 1), host("a", 1)};
         }},
        {"plain password", R"({"host": {"password": "hunter2"}})", [](Config& c) { c.host.password = "hunter2"; }},
        {"127 levels", R"({"x": )" + nested_arrays(126) + "}", none},
        {"unknown keys holding numbers beyond the double range",
         R"({"future": 1e400, "settings": {"x": [1, -1E+999, {"y": 0.00001e400}, 2.5], "fps": 30, "edge_pos": 0.25},
             "hosts": [{"z": 1)" +
             repeat("0", 400) + R"(, "port": 7}], "ui": {"w": -1e400}})",
         [](Config& c) {
             c.settings.fps = 30;
             c.settings.edge_pos = 0.25f;
             c.hosts = {host("", 7)};
         }},
        {"number text inside strings", R"({"1e400": "1e400", "hosts": [{"name": "a\"1e400", "port": 1}]})",
         [](Config& c) { c.hosts = {host("", 1, "a\"1e400")}; }},
        {"numbers at the edge of the double range",
         R"({"x": [1.7976931348623159e308, 0e999999], "settings": {"edge_pos": 0.0e400}, "y": 1.7976931348623157e308})",
         [](Config& c) { c.settings.edge_pos = 0.0f; }},
        {"edge_pos below the double range reads as 0", R"({"settings": {"edge_pos": -1e-400}})",
         [](Config& c) { c.settings.edge_pos = -0.0f; }},
    };
    for (const Case& k : cases) {
        auto got = parse(k.text);
        ASSERT_TRUE(got) << k.what;
        EXPECT_EQ(*got, defaults_with(k.expect)) << k.what;
    }
}

TEST(ConfigRead, ArrayFormOfEveryRecord) {
    struct Case {
        const char* what;
        std::string text;
        std::function<void(Config&)> expect;
    };
    const Case cases[] = {
        {"every record as a full array",
         R"([["R720", 60, "Smooth", 5, "Hevc", false, false, true, false, true, true, false, false, 0.25],
             [["h", 1, "n", "pw", 2, 3, 1, ""]],
             [true, "hp", 9, ""],
             [false, false, "Dark"]])",
         [](Config& c) {
             c.settings = Settings{Resolution::R720,
                                   60,
                                   Quality::Smooth,
                                   5,
                                   Codec::Hevc,
                                   false,
                                   false,
                                   true,
                                   false,
                                   true,
                                   true,
                                   false,
                                   false,
                                   0.25f};
             SavedHost h = host("h", 1, "n");
             h.password = "pw";
             h.display_id = 2;
             h.last_used = 3;
             h.os = 1;
             c.hosts = {h};
             c.host = HostConfig{true, "hp", 9};
             c.ui = UiConfig{false, false, Appearance::Dark};
         }},
        {"arrays that stop early", R"([["R1080"], [["x"], []], [true], []])",
         [](Config& c) {
             c.settings.resolution = Resolution::R1080;
             c.hosts = {host("x", 0), SavedHost{}};
             c.host.enabled = true;
         }},
        {"enum objects inside arrays", R"([[{"R2160": null}, 30, {"High": null}, 1, {"H264": null}]])",
         [](Config& c) {
             c.settings.resolution = Resolution::R2160;
             c.settings.fps = 30;
             c.settings.quality = Quality::High;
             c.settings.custom_mbps = 1;
             c.settings.codec = Codec::H264;
         }},
        {"forms mixed",
         R"({"settings": [{"R1944": null}], "ui": [true, true, "Light"], "hosts": [{"addr": "o"}, ["a"]]})",
         [](Config& c) {
             c.settings.resolution = Resolution::R1944;
             c.ui.appearance = Appearance::Light;
             c.hosts = {host("o", 0), host("a", 0)};
         }},
        {"os null in array form", R"({"hosts": [["a", 2, "", "", 0, 0, null]]})",
         [](Config& c) { c.hosts = {host("a", 2)}; }},
    };
    for (const Case& k : cases) {
        auto got = parse(k.text);
        ASSERT_TRUE(got) << k.what;
        EXPECT_EQ(*got, defaults_with(k.expect)) << k.what;
    }
}

TEST(ConfigRead, RejectedFiles) {
    struct Case {
        const char* what;
        std::string text;
    };
    const std::string settings_14 =
        R"("R720", 60, "Smooth", 5, "Hevc", false, false, true, false, true, true, false, false, 0.25)";
    const Case cases[] = {
        // JSON itself
        {"empty file", ""},
        {"only white space", " \n"},
        {"byte-order mark", "\xEF\xBB\xBF{}"},
        {"text after the value", "{} x"},
        {"second value", "{}{}"},
        {"comma after the value", "{},"},
        {"NUL after the value", std::string("{}\0", 3)},
        {"NUL and text after the value", std::string("{}\0 x", 5)},
        {"line comment", "// note\n{}"},
        {"block comment", "{/* note */}"},
        {"trailing comma in object", R"({"settings": {"fps": 60,}})"},
        {"trailing comma in array", R"({"hosts": [{},]})"},
        {"unescaped control character", "{\"hosts\": [{\"name\": \"a\x01\"}]}"},
        {"unescaped tab", "{\"hosts\": [{\"name\": \"a\tb\"}]}"},
        {"malformed escape", R"({"hosts": [{"name": "\x41"}]})"},
        {"short unicode escape", R"({"hosts": [{"name": "\u12"}]})"},
        {"lone surrogate escape", R"({"hosts": [{"name": "\ud800"}]})"},
        {"invalid UTF-8 value", "{\"hosts\": [{\"name\": \"\xff\"}]}"},
        {"overlong UTF-8 value", "{\"hosts\": [{\"name\": \"\xc0\xaf\"}]}"},
        {"UTF-8 surrogate value", "{\"hosts\": [{\"name\": \"\xed\xa0\x80\"}]}"},
        {"invalid UTF-8 key", "{\"\xfe\": 1}"},
        {"leading zero", R"({"settings": {"fps": 060}})"},
        {"plus sign", R"({"settings": {"fps": +60}})"},
        {"bare fraction", R"({"settings": {"edge_pos": .5}})"},
        {"dangling point", R"({"settings": {"edge_pos": 1.}})"},
        {"NaN", R"({"settings": {"edge_pos": NaN}})"},
        {"Infinity", R"({"settings": {"edge_pos": Infinity}})"},
        {"hex number", R"({"settings": {"fps": 0x10}})"},
        {"single quotes", "{'settings': {}}"},
        // the top value
        {"top null", "null"},
        {"top number", "1"},
        {"top text", R"("{}")"},
        {"top bool", "true"},
        // integers
        {"fps above u16", R"({"settings": {"fps": 70000}})"},
        {"fps negative", R"({"settings": {"fps": -1}})"},
        {"fps minus zero", R"({"settings": {"fps": -0}})"},
        {"fps with fraction", R"({"settings": {"fps": 60.0}})"},
        {"fps with exponent", R"({"settings": {"fps": 6e1}})"},
        {"fps beyond 64 bits", R"({"settings": {"fps": 1e300}})"},
        {"fps as text", R"({"settings": {"fps": "60"}})"},
        {"custom_mbps above u32", R"({"settings": {"custom_mbps": 4294967296}})"},
        {"last_used above u64", R"({"hosts": [{"last_used": 18446744073709551616}]})"},
        {"port above u16", R"({"host": {"port": 65536}})"},
        {"os 256", R"({"hosts": [{"os": 256}]})"},
        {"os negative", R"({"hosts": [{"os": -1}]})"},
        {"os as float", R"({"hosts": [{"os": 1.0}]})"},
        {"os as text", R"({"hosts": [{"os": "1"}]})"},
        {"null for an integer", R"({"settings": {"fps": null}})"},
        // other scalars
        {"bool as number", R"({"settings": {"audio": 1}})"},
        {"bool as text", R"({"settings": {"audio": "true"}})"},
        {"bool null", R"({"ui": {"close_to_tray": null}})"},
        {"text as number", R"({"hosts": [{"addr": 5}]})"},
        {"text null", R"({"hosts": [{"addr": null}]})"},
        {"edge_pos null", R"({"settings": {"edge_pos": null}})"},
        {"edge_pos as text", R"({"settings": {"edge_pos": "0.5"}})"},
        {"number beyond double range", R"({"settings": {"edge_pos": 1e400}})"},
        {"integer beyond double range", R"({"settings": {"edge_pos": 1)" + repeat("0", 400) + "}}"},
        {"fps beyond double range", R"({"settings": {"fps": 1e400}})"},
        {"os beyond double range", R"({"hosts": [{"os": -1e400}]})"},
        {"port beyond double range after a skipped one", R"({"x": 1e400, "host": {"port": 1e400}})"},
        {"array form beyond double range", R"([[], [], [true, "", 1e400]])"},
        {"top number beyond double range", "1e400"},
        // enumerations
        {"wrong case", R"({"settings": {"resolution": "r1440"}})"},
        {"wrong case appearance", R"({"ui": {"appearance": "dark"}})"},
        {"unknown name", R"({"settings": {"codec": "AV1"}})"},
        {"index instead of name", R"({"settings": {"resolution": 4}})"},
        {"enum null", R"({"settings": {"quality": null}})"},
        {"enum in array", R"({"settings": {"resolution": ["R720"]}})"},
        {"enum object with a value", R"({"settings": {"resolution": {"R720": 1}}})"},
        {"enum object with an object", R"({"settings": {"resolution": {"R720": {}}}})"},
        {"enum object with two keys", R"({"settings": {"resolution": {"R720": null, "R1080": null}}})"},
        {"enum object repeated key", R"({"settings": {"resolution": {"R720": null, "R720": null}}})"},
        {"empty enum object", R"({"settings": {"resolution": {}}})"},
        {"enum object wrong case", R"({"settings": {"resolution": {"r720": null}}})"},
        // duplicate keys
        {"repeated Config key", R"({"ui": {}, "ui": {}})"},
        {"repeated Settings key", R"({"settings": {"fps": 60, "fps": 60}})"},
        {"repeated SavedHost key", R"({"hosts": [{"addr": "a", "addr": "a"}]})"},
        {"repeated password_protected", R"({"hosts": [{"password_protected": "", "password_protected": ""}]})"},
        {"repeated HostConfig key", R"({"host": {"port": 1, "port": 1}})"},
        {"repeated UiConfig key", R"({"ui": {"appearance": "Dark", "appearance": "Dark"}})"},
        {"key repeated through an escape", R"({"settings": {"fps": 1, "\u0066ps": 1}})"},
        // records and the host list
        {"hosts null", R"({"hosts": null})"},
        {"hosts object", R"({"hosts": {}})"},
        {"hosts text", R"({"hosts": "a"})"},
        {"host element number", R"({"hosts": [1]})"},
        {"host element null", R"({"hosts": [null]})"},
        {"settings null", R"({"settings": null})"},
        {"settings number", R"({"settings": 5})"},
        {"host text", R"({"host": "x"})"},
        {"ui bool", R"({"ui": false})"},
        {"Config array too long", "[{}, [], {}, {}, 1]"},
        {"Settings array too long", "[[" + settings_14 + ", 1]]"},
        {"SavedHost array too long", R"({"hosts": [["h", 1, "n", "", 2, 3, 1, "", 0]]})"},
        {"HostConfig array too long", R"({"host": [true, "", 9, "", 0]})"},
        {"UiConfig array too long", R"({"ui": [true, true, "Dark", null]})"},
        {"wrong type in array form", R"({"ui": ["yes"]})"},
        // nesting
        {"128 levels", R"({"x": )" + nested_arrays(127) + "}"},
        {"deep objects", repeat(R"({"x": )", 128) + "1" + repeat("}", 128)},
    };
    for (const Case& k : cases) EXPECT_EQ(parse(k.text), std::nullopt) << k.what;
}

// Nothing read from a rejected file survives: one bad number loses the whole file.
TEST(ConfigRead, RejectionLosesTheWholeFile) {
    const std::string text = R"({"settings": {"audio": false, "fps": 70000},
                                 "hosts": [{"addr": "a", "port": 1}], "host": {"enabled": true}})";
    EXPECT_EQ(parse(text), std::nullopt);
    const std::string fixed = R"({"settings": {"audio": false, "fps": 60},
                                  "hosts": [{"addr": "a", "port": 1}], "host": {"enabled": true}})";
    ASSERT_TRUE(parse(fixed));
}

TEST(ConfigRead, EdgePosOneIsWrittenBackAsOnePointZero) {
    auto c = parse(R"({"settings": {"edge_pos": 1}})");
    ASSERT_TRUE(c);
    EXPECT_NE(write(*c).find("\"edge_pos\": 1.0\n"), std::string::npos);
}

// A hand-edited position beyond the float range reads as infinity; the next save
// must still produce a file that loads.
TEST(ConfigRead, EdgePosBeyondFloatRangeSurvivesASaveAndLoad) {
    auto c = parse(R"({"settings": {"edge_pos": 1e39, "fps": 30}})");
    ASSERT_TRUE(c);
    auto again = parse(write(*c));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->settings.fps, 30);
    EXPECT_EQ(again->settings.edge_pos, 0.5f);
}

TEST(ConfigPasswords, PlainPasswordMigratesToTheProtectedForm) {
    FakeProtection protection;
    const std::string old_file =
        R"({"hosts": [{"addr": "a", "port": 1, "password": "pw-saved"}], "host": {"password": "pw-host"}})";
    auto loaded = config_from_json(old_file, protection);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->hosts.at(0).password, "pw-saved");
    EXPECT_EQ(loaded->host.password, "pw-host");

    const std::string saved = config_to_json(*loaded, protection);
    EXPECT_EQ(saved.find("pw-saved"), std::string::npos);
    EXPECT_EQ(saved.find("pw-host"), std::string::npos);
    EXPECT_NE(saved.find("\"password_protected\": \"" + stored_form("pw-host", protection) + "\""), std::string::npos);
    const auto reloaded = config_from_json(saved, protection);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(*reloaded, *loaded);
}

TEST(ConfigPasswords, ProtectedFormWinsOverPlain) {
    FakeProtection protection;
    const std::string text =
        R"({"host": {"password": "plain", "password_protected": ")" + stored_form("secret", protection) + "\"}}";
    auto c = config_from_json(text, protection);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->host.password, "secret");
}

// A file copied from another user account or PC: its passwords fall back to the
// plain values, everything else loads.
TEST(ConfigPasswords, ForeignOrBrokenProtectedFormFallsBackToPlain) {
    FakeProtection mine("me");
    FakeProtection theirs("someone-else");
    const std::string invalid_utf8 = [&] {
        Config c;
        c.host.password = "\xff\xfe";
        const std::string text = config_to_json(c, mine);
        const std::string key = "\"password_protected\": \"";
        const size_t at = text.find(key) + key.size();
        return text.substr(at, text.find('"', at) - at);
    }();
    struct Case {
        const char* what;
        std::string stored;
        std::string plain;
    } cases[] = {
        {"another owner, written by this program", stored_form("theirs", theirs), ""},
        {"another owner, plain kept", stored_form("theirs", theirs), "old-plain"},
        {"not base64", "!!!!", "p"},
        {"base64 without padding", "Zg", "p"},
        {"not UTF-8 once unprotected", invalid_utf8, "p"},
    };
    for (const Case& k : cases) {
        const std::string text = R"({"settings": {"fps": 60}, "hosts": [{"addr": "a", "password": ")" + k.plain +
                                 R"(", "password_protected": ")" + k.stored + R"("}], "host": {"password": ")" +
                                 k.plain + R"(", "password_protected": ")" + k.stored + "\"}}";
        auto c = config_from_json(text, mine);
        ASSERT_TRUE(c) << k.what;
        EXPECT_EQ(c->host.password, k.plain) << k.what;
        EXPECT_EQ(c->hosts.at(0).password, k.plain) << k.what;
        EXPECT_EQ(c->settings.fps, 60) << k.what;
    }
}

// A seal that does not open (damaged, another user's or PC's, the key unreadable) is
// kept as it was, and written back, until a new password replaces it.
TEST(ConfigPasswords, AnUnreadableSealIsKeptUntilANewPasswordIsEntered) {
    FakeProtection mine("me");
    FakeProtection theirs("someone-else");
    FakeProtection keyless("me");
    keyless.fail_unprotect = true;
    struct Case {
        const char* what;
        std::string stored;
        FakeProtection* reader;
    } cases[] = {
        {"another owner's", stored_form("theirs", theirs), &mine},
        {"damaged", "!!!!", &mine},
        {"no key to open it", stored_form("mine", mine), &keyless},
    };
    for (const Case& k : cases) {
        const std::string text =
            R"({"hosts": [{"addr": "a", "port": 1, "password_protected": ")" + k.stored + R"("}]})";
        auto c = config_from_json(text, *k.reader);
        ASSERT_TRUE(c) << k.what;
        ASSERT_EQ(c->hosts.size(), 1u);
        EXPECT_EQ(c->hosts[0].password, "") << k.what;
        EXPECT_TRUE(c->hosts[0].password_unreadable()) << k.what;
        EXPECT_EQ(first_saved_host_seal(config_to_json(*c, *k.reader)), k.stored) << k.what;

        c->hosts[0].password = "new";
        auto renewed = config_from_json(config_to_json(*c, mine), mine);
        ASSERT_TRUE(renewed) << k.what;
        EXPECT_EQ(renewed->hosts[0].password, "new") << k.what;
        EXPECT_FALSE(renewed->hosts[0].password_unreadable()) << k.what;
    }
}

// When protection fails the password is dropped, never written in the clear.
TEST(ConfigPasswords, FailedProtectionWritesBothKeysEmpty) {
    FakeProtection failing;
    failing.fail_protect = true;
    Config c;
    c.host.password = "hunter2";
    c.hosts = {host("a", 1)};
    c.hosts[0].password = "letmein";
    const std::string text = config_to_json(c, failing);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(text.find("letmein"), std::string::npos);
    Config expected = c;
    expected.host.password.clear();
    expected.hosts[0].password.clear();
    EXPECT_EQ(text, write(expected));
}

TEST(ConfigHosts, RememberHost) {
    std::vector<SavedHost> twenty;
    for (int i = 0; i < 20; ++i) twenty.push_back(host("10.0.0." + std::to_string(i), 47800));
    std::vector<SavedHost> twenty_five = twenty;
    for (int i = 20; i < 25; ++i) twenty_five.push_back(host("10.0.0." + std::to_string(i), 47800));

    struct Case {
        const char* what;
        std::vector<SavedHost> before;
        SavedHost entry;
        std::vector<SavedHost> after;
    };
    auto first_and = [](SavedHost front, std::vector<SavedHost> rest, size_t keep) {
        rest.resize(std::min(rest.size(), keep));
        rest.insert(rest.begin(), std::move(front));
        return rest;
    };
    const SavedHost fresh = host("new", 1, "fresh");
    const Case cases[] = {
        {"into an empty list", {}, fresh, {fresh}},
        {"same identity replaced and moved to the front",
         {host("a", 1), host("b", 1), host("new", 1, "old")},
         fresh,
         {fresh, host("a", 1), host("b", 1)}},
        {"same text, other port kept", {host("new", 2)}, fresh, {fresh, host("new", 2)}},
        {"other spelling of one address kept",
         {host("192.168.001.5", 47800)},
         host("192.168.1.5", 47800),
         {host("192.168.1.5", 47800), host("192.168.001.5", 47800)}},
        {"case matters", {host("NEW", 1)}, fresh, {fresh, host("NEW", 1)}},
        {"every duplicate of a hand-written list removed",
         {host("new", 1), host("x", 1), host("new", 1)},
         fresh,
         {fresh, host("x", 1)}},
        {"full list drops its oldest", twenty, fresh, first_and(fresh, twenty, 19)},
        {"full list with the identity inside drops nothing else", twenty, host("10.0.0.7", 47800),
         [&] {
             auto v = twenty;
             v.erase(v.begin() + 7);
             v.insert(v.begin(), host("10.0.0.7", 47800));
             return v;
         }()},
        {"over-long hand-written list cut to 20", twenty_five, fresh, first_and(fresh, twenty_five, 19)},
    };
    for (const Case& k : cases) {
        auto hosts = k.before;
        remember_host(hosts, k.entry);
        EXPECT_EQ(hosts, k.after) << k.what;
        EXPECT_LE(hosts.size(), kMaxSavedHosts);
    }
}

TEST(ConfigHosts, FindSavedHostMatchesTextAndPort) {
    const std::vector<SavedHost> hosts = {host("a", 1, "first"), host("b", 2), host("a", 1, "second")};
    ASSERT_NE(find_saved_host(hosts, "a", 1), nullptr);
    EXPECT_EQ(find_saved_host(hosts, "a", 1)->name, "first");
    EXPECT_EQ(find_saved_host(hosts, "a", 2), nullptr);
    EXPECT_EQ(find_saved_host(hosts, "A", 1), nullptr);
    EXPECT_EQ(find_saved_host({}, "a", 1), nullptr);
}

TEST(ConfigTime, UnixTimeSecsFollowsTheSystemClock) {
    const auto before = static_cast<uint64_t>(std::time(nullptr));
    const uint64_t now = unix_time_secs();
    const auto after = static_cast<uint64_t>(std::time(nullptr));
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

TEST(ConfigEnums, NamesFollowTheIndex) {
    EXPECT_EQ(enum_name(Resolution::Native), "Native");
    EXPECT_EQ(enum_name(Resolution::R720), "R720");
    EXPECT_EQ(static_cast<int>(Resolution::R1440), 4);
    EXPECT_EQ(enum_name(Quality::Custom), "Custom");
    EXPECT_EQ(enum_name(Codec::Hevc), "Hevc");
    EXPECT_EQ(enum_name(Appearance::Dark), "Dark");
    static_assert(sizeof(Resolution) == 1 && sizeof(Quality) == 1 && sizeof(Codec) == 1 && sizeof(Appearance) == 1);
}

TEST_F(ConfigFiles, LoadWithoutFileGivesDefaultsAndCreatesNothing) {
    EXPECT_EQ(config_path(), file_);
    EXPECT_EQ(load_config(protection_), Config{});
    EXPECT_FALSE(fs::exists(root_ / "appdata"));
}

TEST_F(ConfigFiles, SaveWritesTheDefaultTextOwnerOnly) {
    save_config(Config{}, protection_);
    EXPECT_EQ(read_bytes(file_), kDefaultText);
    EXPECT_EQ(file_mode(file_), 0600u);
    EXPECT_EQ(entries(folder_), std::set<std::string>{"config.json"});  // no temporary or .bad file
    EXPECT_EQ(load_config(protection_), Config{});
}

TEST_F(ConfigFiles, SavedConfigurationLoadsBack) {
    Config c;
    c.settings.resolution = Resolution::Native;
    c.settings.edge_pos = 0.8f;
    c.hosts = {host("192.168.1.5", 47800, "书房")};
    c.hosts[0].password = "pw";
    c.hosts[0].os = 1;
    c.host = HostConfig{true, "host-pw", 47900};
    c.ui.appearance = Appearance::Dark;
    save_config(c, protection_);
    EXPECT_EQ(load_config(protection_), c);
}

TEST_F(ConfigFiles, NoPasswordInTheClearOnDisk) {
    Config c;
    c.host.password = "host-secret-1";
    for (int i = 0; i < 3; ++i) {
        c.hosts.push_back(host("h" + std::to_string(i), 1));
        c.hosts.back().password = "saved-secret-" + std::to_string(i);
    }
    save_config(c, protection_);
    const std::string on_disk = read_bytes(file_);
    for (const auto& secret : {"host-secret-1", "saved-secret-0", "saved-secret-1", "saved-secret-2", "secret"}) {
        EXPECT_EQ(on_disk.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(load_config(protection_), c);

    protection_.fail_protect = true;
    save_config(c, protection_);
    EXPECT_EQ(read_bytes(file_).find("secret"), std::string::npos);
}

TEST_F(ConfigFiles, FailedRenameLeavesConfigUnchanged) {
    Config first;
    first.settings.fps = 30;
    save_config(first, protection_);
    const std::string before = read_bytes(file_);
    // A leftover temporary file from an older version's failure.
    write_bytes(folder_ / "config.json.tmp", "leftover");

    Config second;
    second.settings.fps = 144;
    {
        RenameBlocker blocker(file_, folder_);
        if (!blocker.active()) GTEST_SKIP() << "cannot make a rename fail here";
        save_config(second, protection_);
    }
    EXPECT_EQ(read_bytes(file_), before);
    EXPECT_EQ(load_config(protection_), first);
    // The failed save's own temporary file, which holds its passwords, is gone.
    EXPECT_EQ(entries(folder_), (std::set<std::string>{"config.json", "config.json.tmp"}));
}

TEST_F(ConfigFiles, FailedTemporaryWriteLeavesConfigUnchanged) {
    Config first;
    first.settings.fps = 30;
    save_config(first, protection_);
    const std::string before = read_bytes(file_);
    Config second;
    second.settings.fps = 144;
    {
        FileSizeLimit limit(16);
        save_config(second, protection_);
    }
    EXPECT_EQ(read_bytes(file_), before);
    EXPECT_EQ(entries(folder_), std::set<std::string>{"config.json"});
}

// Two processes saving over and over at once: after every save config.json loads,
// and is one of the two whole saves.
TEST_F(ConfigFiles, TwoProcessesSavingAtOnceLeaveOneWholeSave) {
    constexpr int kSaves = 300;
    Config many;
    for (size_t i = 0; i < kMaxSavedHosts; ++i)
        many.hosts.push_back(host("10.0.0." + std::to_string(i), 47800, std::string(200, 'm')));
    Config few;
    few.settings.fps = 30;
    few.hosts = {host("10.0.0.99", 47800, "书房")};
    save_config(few, protection_);
    const std::string many_text = write(many);
    const std::string few_text = write(few);
    // Returns how many times config.json was neither save.
    const auto save_and_check = [&](const Config& mine) {
        int torn = 0;
        for (int i = 0; i < kSaves; ++i) {
            save_config(mine, protection_);
            const std::string now = read_bytes(file_);
            if (now != many_text && now != few_text) ++torn;
        }
        return torn;
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(std::min(save_and_check(few), 100));
    const int torn_here = save_and_check(many);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "times the other process read a torn config.json";
    EXPECT_EQ(torn_here, 0);
    const Config last = load_config(protection_);
    EXPECT_TRUE(last == many || last == few);
    EXPECT_EQ(entries(folder_), std::set<std::string>{"config.json"});
}

TEST_F(ConfigFiles, RejectedFileIsKeptAsBadBeforeBeingReplaced) {
    const std::string hand_edit = R"({"settings": {"fps": 60.0}, "hosts": [{"addr": "my-pc", "port": 47800}]})";
    fs::create_directories(folder_);
    write_bytes(file_, hand_edit);
    EXPECT_EQ(load_config(protection_), Config{});
    EXPECT_FALSE(fs::exists(folder_ / "config.json.bad"));  // loading creates nothing

    Config changed;
    changed.ui.close_to_tray = false;
    save_config(changed, protection_);
    EXPECT_EQ(read_bytes(folder_ / "config.json.bad"), hand_edit);
    EXPECT_EQ(file_mode(folder_ / "config.json.bad"), 0600u);
    EXPECT_EQ(load_config(protection_), changed);

    // A later save over a good file leaves the kept copy alone.
    save_config(Config{}, protection_);
    EXPECT_EQ(read_bytes(folder_ / "config.json.bad"), hand_edit);
}

// A newer version's key the reader skips may hold any number JSON allows: the
// saved hosts and settings load, and a save keeps no rejected copy.
TEST_F(ConfigFiles, SkippedNumberBeyondTheDoubleRangeKeepsTheFile) {
    Config saved;
    saved.settings.fps = 60;
    saved.hosts = {host("10.0.0.5", 47800, "书房")};
    saved.hosts[0].password = "123456";
    std::string text = config_to_json(saved, protection_);
    text.insert(text.find("\"fps\""), "\"future_gain\": 1e400,\n    ");
    fs::create_directories(folder_);
    write_bytes(file_, text);

    const Config loaded = load_config(protection_);
    EXPECT_EQ(loaded, saved);
    const SavedHost* found = find_saved_host(loaded.hosts, "10.0.0.5", 47800);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->password, "123456");
    EXPECT_EQ(read_bytes(file_), text);

    save_config(loaded, protection_);
    EXPECT_FALSE(fs::exists(folder_ / "config.json.bad"));
}

// config.json that is no regular file, or far too large, loads as the defaults
// without waiting or reading it, and the next save moves it aside as rejected.
TEST_F(ConfigFiles, FifoIsRefusedWithoutWaitingForAWriter) {
    fs::create_directories(folder_);
    ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
    Config changed;
    changed.settings.fps = 30;
    auto done = std::async(std::launch::async, [&] {
        const Config loaded = load_config(protection_);
        save_config(changed, protection_);
        return loaded;
    });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Lets each blocked open return, so the failure ends instead of hanging.
        for (int i = 0; i < 100 && done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i) {
            ::close(::open(file_.c_str(), O_WRONLY | O_NONBLOCK));
        }
        FAIL() << "loading waited on the FIFO";
    }
    EXPECT_EQ(done.get(), Config{});
    EXPECT_EQ(load_config(protection_), changed);
    struct stat st {};
    ASSERT_EQ(::lstat((folder_ / "config.json.bad").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(ConfigFiles, LinkToADeviceIsRefusedUnread) {
    fs::create_directories(folder_);
    fs::create_symlink("/dev/zero", file_);
    EXPECT_EQ(load_config(protection_), Config{});
    Config changed;
    changed.settings.fps = 30;
    save_config(changed, protection_);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file_)));
    EXPECT_EQ(load_config(protection_), changed);
    EXPECT_TRUE(fs::is_symlink(folder_ / "config.json.bad"));
}

TEST_F(ConfigFiles, FileOverFourMebibytesIsRefused) {
    const size_t limit = size_t{4} << 20;
    const std::string head = R"({"settings": {"fps": 60}, "padding": ")";
    const auto text_of_size = [&](size_t size) { return head + std::string(size - head.size() - 2, 'a') + "\"}"; };
    fs::create_directories(folder_);
    write_bytes(file_, text_of_size(limit));
    EXPECT_EQ(load_config(protection_).settings.fps, 60);

    const std::string oversize = text_of_size(limit + 1);
    write_bytes(file_, oversize);
    EXPECT_EQ(load_config(protection_), Config{});
    save_config(Config{}, protection_);
    EXPECT_EQ(read_bytes(file_), kDefaultText);
    EXPECT_EQ(read_bytes(folder_ / "config.json.bad"), oversize);
}

TEST_F(ConfigFiles, UnreadableFileGivesDefaults) {
    fs::create_directories(file_);
    EXPECT_EQ(load_config(protection_), Config{});
}

namespace {

std::vector<std::string>& logged_lines() {
    static std::vector<std::string> lines;
    return lines;
}

}  // namespace

// Loading says once, naming the host, that its saved password could not be read.
TEST_F(ConfigFiles, AnUnreadableSavedPasswordIsLoggedOnceAtLoad) {
    set_log_sink([](std::string_view line) { logged_lines().emplace_back(line); });
    Config c;
    c.hosts = {host("10.0.0.7", 47800), host("10.0.0.8", 47801)};
    c.hosts[0].password = "kept";
    c.hosts[1].password = "readable";
    save_config(c, protection_);
    std::string text = read_bytes(file_);
    const std::string seal = first_saved_host_seal(text);
    text.replace(text.find(seal), seal.size(), "!!!!");
    write_bytes(file_, text);
    logged_lines().clear();
    const Config loaded = load_config(protection_);
    EXPECT_TRUE(loaded.hosts.at(0).password_unreadable());
    EXPECT_EQ(loaded.hosts.at(1).password, "readable");
    EXPECT_EQ(logged_lines(), std::vector<std::string>{"the saved password for 10.0.0.7:47800 could not be read; it "
                                                       "is kept as it was until a new one is entered"});
}

TEST_F(ConfigFiles, NoDataFolderWritesNothing) {
    for (const char* name : {"APPDATA", "XDG_CONFIG_HOME", "HOME"}) ::unsetenv(name);
    EXPECT_EQ(config_path(), std::nullopt);
    EXPECT_EQ(load_config(protection_), Config{});
    const fs::path cwd = fs::current_path();
    fs::current_path(root_);
    save_config(Config{}, protection_);
    fs::current_path(cwd);
    EXPECT_TRUE(fs::is_empty(root_));
}
