// The writer of config.json. Its text is fixed byte for byte (layout, escapes,
// number forms), so it is written here rather than left to a library's printer.
#include <charconv>
#include <cmath>
#include <span>
#include <type_traits>

#include <fmt/format.h>

#include "core/base/base64.h"
#include "core/config/config.h"

namespace vesko {

namespace {

constexpr float kDefaultEdgePos = Settings{}.edge_pos;

// Two blanks per level; members one per line with the comma at the line's end;
// a closing bracket at the indentation of the line that opened it.
class PrettyWriter {
public:
    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    void key(std::string_view name) {
        next_member();
        string(name);
        out_ += ": ";
    }
    void element() { next_member(); }
    // A key and its value, in the form the value's type takes; an empty optional is null.
    template <class T>
    void member(std::string_view name, const T& value) {
        key(name);
        write(value);
    }

    std::string take() && { return std::move(out_); }

private:
    void string(std::string_view text);
    void boolean(bool value) { out_ += value ? "true" : "false"; }
    void number(uint64_t value) { fmt::format_to(std::back_inserter(out_), "{}", value); }
    void null() { out_ += "null"; }
    void real(float value);

    template <class T>
    void write(const T& value) {
        if constexpr (std::is_same_v<T, bool>) {
            boolean(value);
        } else if constexpr (std::is_floating_point_v<T>) {
            real(value);
        } else if constexpr (std::is_integral_v<T>) {
            number(value);
        } else if constexpr (requires { value.has_value(); }) {
            if (value) {
                write(*value);
            } else {
                null();
            }
        } else {
            string(value);
        }
    }

    void open(char bracket) {
        out_ += bracket;
        empty_.push_back(true);
    }
    void close(char bracket) {
        const bool empty = empty_.back();
        empty_.pop_back();
        if (!empty) newline();
        out_ += bracket;
    }
    void next_member() {
        if (!empty_.back()) out_ += ',';
        empty_.back() = false;
        newline();
    }
    void newline() {
        out_ += '\n';
        out_.append(2 * empty_.size(), ' ');
    }

    std::string out_;
    std::vector<bool> empty_;  // per open object or array: no member yet
};

void PrettyWriter::string(std::string_view text) {
    out_ += '"';
    for (char c : text) {
        switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    fmt::format_to(std::back_inserter(out_), "\\u{:04x}", static_cast<unsigned>(c));
                } else {
                    out_ += c;
                }
        }
    }
    out_ += '"';
}

// The shortest digits that read back as the same float, in plain decimal, a whole
// value keeping ".0". A non-finite value has no JSON form; the reader would reject
// the whole file over it, so the default position stands in.
void PrettyWriter::real(float value) {
    if (!std::isfinite(value)) value = kDefaultEdgePos;
    char digits[64];  // the widest plain form of a float is 48 characters
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed);
    const std::string_view text(digits, ec == std::errc() ? end : digits);
    out_ += text;
    if (text.find('.') == std::string_view::npos) out_ += ".0";
}

// The "password_protected" text of a password. The plain "password" key is always
// written empty: when protection fails the password is not stored at all rather
// than stored in the clear.
std::string protected_password(std::string_view password, DataProtection& protection) {
    if (password.empty()) return {};
    auto stored = protection.protect(std::span(reinterpret_cast<const uint8_t*>(password.data()), password.size()));
    if (!stored) return {};
    return base64_encode(*stored);
}

void write_settings(PrettyWriter& w, const Settings& s) {
    w.begin_object();
    w.member("resolution", enum_name(s.resolution));
    w.member("fps", s.fps);
    w.member("quality", enum_name(s.quality));
    w.member("custom_mbps", s.custom_mbps);
    w.member("codec", enum_name(s.codec));
    w.member("audio", s.audio);
    w.member("clipboard", s.clipboard);
    w.member("cursor_in_video", s.cursor_in_video);
    w.member("swap_ctrl_cmd", s.swap_ctrl_cmd);
    w.member("fullscreen", s.fullscreen);
    w.member("vsync", s.vsync);
    w.member("show_stats", s.show_stats);
    w.member("show_toolbar", s.show_toolbar);
    w.member("edge_pos", s.edge_pos);
    w.end_object();
}

void write_saved_host(PrettyWriter& w, const SavedHost& h, DataProtection& protection) {
    w.begin_object();
    w.member("addr", h.addr);
    w.member("port", h.port);
    w.member("name", h.name);
    w.member("password", "");
    w.member("display_id", h.display_id);
    w.member("last_used", h.last_used);
    w.member("os", h.os);
    w.member("password_protected",
             h.password_unreadable() ? h.unreadable_seal : protected_password(h.password, protection));
    w.end_object();
}

void write_host_config(PrettyWriter& w, const HostConfig& h, DataProtection& protection) {
    w.begin_object();
    w.member("enabled", h.enabled);
    w.member("password", "");
    w.member("port", h.port);
    w.member("password_protected", protected_password(h.password, protection));
    w.end_object();
}

void write_ui_config(PrettyWriter& w, const UiConfig& u) {
    w.begin_object();
    w.member("close_to_tray", u.close_to_tray);
    w.member("hide_during_session", u.hide_during_session);
    w.member("appearance", enum_name(u.appearance));
    w.end_object();
}

}  // namespace

std::string config_to_json(const Config& config, DataProtection& protection) {
    PrettyWriter w;
    w.begin_object();
    w.key("settings");
    write_settings(w, config.settings);
    w.key("hosts");
    w.begin_array();
    for (const SavedHost& host : config.hosts) {
        w.element();
        write_saved_host(w, host, protection);
    }
    w.end_array();
    w.key("host");
    write_host_config(w, config.host, protection);
    w.key("ui");
    write_ui_config(w, config.ui);
    w.end_object();
    return std::move(w).take();
}

}  // namespace vesko
