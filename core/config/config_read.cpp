// The strict reader of config.json, driven by the JSON parser's event stream so
// that each rule (duplicate keys, number forms, nesting depth) is checked where
// the text still shows it.
#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/base/base64.h"
#include "core/base/utf8.h"
#include "core/config/config.h"

namespace vesko {

namespace {

// Levels of arrays and objects, counting the top value.
constexpr size_t kMaxNesting = 127;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr size_t kMaxRecordFields = 14;

// Where a value read from the file goes.
using Target =
    std::variant<std::string*, bool*, uint16_t*, uint32_t*, uint64_t*, std::optional<uint8_t>*, float*, Resolution*,
                 Quality*, Codec*, Appearance*, Config*, Settings*, std::vector<SavedHost>*, HostConfig*, UiConfig*>;

struct Field {
    std::string_view key;
    Target target;
};

// One parser event that stands for a value: a scalar, or the opening of an object or array.
struct Event {
    // Overflow: a number beyond the double range, which no field takes.
    enum class Kind { Null, Bool, Negative, Unsigned, Float, Overflow, String, Object, Array };
    Kind kind;
    bool boolean = false;
    int64_t negative = 0;
    uint64_t unsigned_value = 0;
    double real = 0;
    std::string_view text;  // the string, or the number as written for Float

    bool opens() const { return kind == Kind::Object || kind == Kind::Array; }
};

// A record being filled, in object form (keys) or array form (values in field order).
struct RecordFrame {
    std::array<Field, kMaxRecordFields> fields{};
    size_t field_count = 0;
    bool array_form = false;
    size_t next = 0;     // array form: index of the next value
    uint32_t seen = 0;   // object form: keys already met
    size_t pending = 0;  // object form: field of the value after the key
    bool pending_known = false;
    std::string* password = nullptr;         // records with a stored password
    std::unique_ptr<std::string> stored;     // their "password_protected" text
    std::string* unreadable_seal = nullptr;  // where a stored text that does not open is kept

    void add(std::string_view key, Target target) { fields[field_count++] = Field{key, target}; }
};

struct HostsFrame {
    std::vector<SavedHost>* hosts;
};

// {"Name": null}, the one-key object form of an enumeration.
struct EnumFrame {
    Target target;
    enum class State { Open, GotKey, GotValue } state = State::Open;
};

// The value of a key the record does not have: read for validity, then dropped.
struct SkipFrame {
    size_t depth = 1;
};

struct RootFrame {
    Config* config;
};

using Frame = std::variant<RootFrame, RecordFrame, HostsFrame, EnumFrame, SkipFrame>;

template <class E, size_t N>
bool set_enum(E* target, const std::array<std::string_view, N>& names, std::string_view name) {
    for (size_t i = 0; i < N; ++i) {
        if (names[i] == name) {
            *target = static_cast<E>(i);
            return true;
        }
    }
    return false;
}

bool set_enum_by_name(const Target& target, std::string_view name) {
    if (auto* p = std::get_if<Resolution*>(&target)) return set_enum(*p, kResolutionNames, name);
    if (auto* p = std::get_if<Quality*>(&target)) return set_enum(*p, kQualityNames, name);
    if (auto* p = std::get_if<Codec*>(&target)) return set_enum(*p, kCodecNames, name);
    if (auto* p = std::get_if<Appearance*>(&target)) return set_enum(*p, kAppearanceNames, name);
    return false;
}

bool is_enum(const Target& target) {
    return std::holds_alternative<Resolution*>(target) || std::holds_alternative<Quality*>(target) ||
           std::holds_alternative<Codec*>(target) || std::holds_alternative<Appearance*>(target);
}

// Only a number written as a non-negative integer reaches the unsigned event; a
// fraction, an exponent, a sign or more digits than 64 bits hold arrive otherwise.
template <class T>
bool read_unsigned(const Event& e, T* target) {
    if (e.kind != Event::Kind::Unsigned) return false;
    if constexpr (!std::is_same_v<T, uint64_t>) {
        if (e.unsigned_value > std::numeric_limits<T>::max()) return false;
    }
    *target = static_cast<T>(e.unsigned_value);
    return true;
}

// The nearest single-precision value of a double, without the undefined
// behaviour of narrowing one beyond the float range.
float narrow_to_float(double value) {
    constexpr double kHalfwayToInfinity = 0x1.ffffffp+127;  // FLT_MAX + half its last step
    const double magnitude = std::fabs(value);
    if (magnitude <= FLT_MAX) return static_cast<float>(value);
    const float limit = magnitude >= kHalfwayToInfinity ? std::numeric_limits<float>::infinity() : FLT_MAX;
    return std::signbit(value) ? -limit : limit;
}

bool read_float(const Event& e, float* target) {
    switch (e.kind) {
        case Event::Kind::Unsigned: *target = static_cast<float>(e.unsigned_value); return true;
        case Event::Kind::Negative:
            // The negative event with 0 can only be "-0".
            *target = e.negative == 0 ? -0.0f : static_cast<float>(e.negative);
            return true;
        case Event::Kind::Float: {
            // Rounding the written digits once is nearer than rounding the double again.
            float value = 0;
            auto [end, ec] = std::from_chars(e.text.data(), e.text.data() + e.text.size(), value);
            if (ec != std::errc() || end != e.text.data() + e.text.size()) value = narrow_to_float(e.real);
            *target = value;
            return true;
        }
        default: return false;
    }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the JSON number (RFC 8259 section 6) at the start of text, or 0
// when text does not start with one.
size_t json_number_length(std::string_view text) {
    size_t i = 0;
    const auto digits = [&] {
        const size_t start = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        return i - start;
    };
    if (i < text.size() && text[i] == '-') ++i;
    if (i < text.size() && text[i] == '0') {
        ++i;
    } else if (digits() == 0) {
        return 0;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (digits() == 0) return 0;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return 0;
    }
    return i;
}

// The decimal exponent of a JSON number's leading digit, plus one: above 0 for
// a magnitude of at least 1. Saturates far beyond any double's range.
int64_t decimal_order(std::string_view number) {
    constexpr int64_t kSaturated = int64_t{1} << 40;
    size_t i = number.starts_with('-') ? 1 : 0;
    int64_t order = 0;
    bool leading_digit_seen = false;
    for (; i < number.size() && is_digit(number[i]); ++i) {
        leading_digit_seen = leading_digit_seen || number[i] != '0';
        if (leading_digit_seen) ++order;
    }
    if (i < number.size() && number[i] == '.') {
        for (++i; i < number.size() && is_digit(number[i]) && !leading_digit_seen; ++i) {
            leading_digit_seen = number[i] != '0';
            if (!leading_digit_seen) --order;
        }
        while (i < number.size() && is_digit(number[i])) ++i;
    }
    if (!leading_digit_seen) return std::numeric_limits<int64_t>::min();  // zero
    if (i < number.size()) {
        const bool negative = number[++i] == '-';
        if (number[i] == '-' || number[i] == '+') ++i;
        int64_t exponent = 0;
        for (; i < number.size(); ++i) exponent = std::min(kSaturated, exponent * 10 + (number[i] - '0'));
        order += negative ? -exponent : exponent;
    }
    return order;
}

// The parser stops at a number beyond the double range, wherever it stands, so
// a key the reader skips could not hold one. Such a number is blanked out before
// parsing ("0" and blanks in its place), and the reader learns from the order of
// the number events which ones were blanked.
struct BlankedNumbers {
    std::string text;              // the input with the numbers blanked; unused when there are none
    std::vector<size_t> ordinals;  // their places among all numbers of the text, ascending
};

BlankedNumbers blank_numbers_beyond_double_range(std::string_view bytes) {
    BlankedNumbers blanked;
    size_t ordinal = 0;
    bool in_string = false;
    for (size_t i = 0; i < bytes.size();) {
        const char c = bytes[i];
        if (in_string) {
            if (c == '\\') ++i;  // the escaped byte cannot end the string
            if (c == '"') in_string = false;
            ++i;
            continue;
        }
        if (c == '"') in_string = true;
        if (c != '-' && !is_digit(c)) {
            ++i;
            continue;
        }
        // A malformed number fails the parse on its own; the ordinals after it do not matter.
        const size_t length = std::max<size_t>(json_number_length(bytes.substr(i)), 1);
        const std::string_view number = bytes.substr(i, length);
        double value = 0;
        const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
        // Out of range is also a magnitude below the smallest double, which the parser reads as 0.
        if (ec == std::errc::result_out_of_range && end == number.data() + number.size() && decimal_order(number) > 0) {
            if (blanked.ordinals.empty()) blanked.text.assign(bytes);
            blanked.text.replace(i, length, length, ' ');
            blanked.text[i] = '0';
            blanked.ordinals.push_back(ordinal);
        }
        ++ordinal;
        i += length;
    }
    return blanked;
}

class Reader {
public:
    Reader(Config& config, DataProtection& protection, std::span<const size_t> blanked_numbers)
        : protection_(protection), blanked_numbers_(blanked_numbers) {
        frames_.push_back(RootFrame{&config});
    }

    // The parser's event interface.
    bool null() { return value(Event{Event::Kind::Null}); }
    bool boolean(bool v) { return value(Event{Event::Kind::Bool, v}); }
    bool number_integer(int64_t v) { return number(Event{Event::Kind::Negative, false, v}); }
    bool number_unsigned(uint64_t v) { return number(Event{Event::Kind::Unsigned, false, 0, v}); }
    bool number_float(double v, const std::string& written) {
        return number(Event{Event::Kind::Float, false, 0, 0, v, written});
    }
    bool string(std::string& v) { return value(Event{Event::Kind::String, false, 0, 0, 0, v}); }
    bool binary(nlohmann::json::binary_t&) { return false; }
    bool start_object(size_t) { return open(Event::Kind::Object); }
    bool start_array(size_t) { return open(Event::Kind::Array); }
    bool key(std::string& name);
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(size_t, const std::string&, const nlohmann::json::exception&) { return false; }

private:
    bool number(const Event& e) {
        const size_t ordinal = numbers_++;
        if (!blanked_numbers_.empty() && blanked_numbers_.front() == ordinal) {
            blanked_numbers_ = blanked_numbers_.subspan(1);
            return value(Event{Event::Kind::Overflow});
        }
        return value(e);
    }
    bool open(Event::Kind kind) {
        if (++depth_ > kMaxNesting) return false;
        return value(Event{kind});
    }
    bool value(const Event& e);
    bool assign(Target target, const Event& e);
    bool close();
    void push_record(Target record, bool array_form);
    void finish_record(RecordFrame& frame);
    // The password a "password_protected" text holds; none when it does not open.
    std::optional<std::string> open_seal(const std::string& stored);

    DataProtection& protection_;
    std::span<const size_t> blanked_numbers_;  // ordinals not yet met
    size_t numbers_ = 0;                       // number events so far
    std::vector<Frame> frames_;
    size_t depth_ = 0;
};

bool Reader::value(const Event& e) {
    Frame& top = frames_.back();
    if (auto* root = std::get_if<RootFrame>(&top)) return assign(root->config, e);
    if (auto* skip = std::get_if<SkipFrame>(&top)) {
        if (e.opens()) ++skip->depth;
        return true;
    }
    if (auto* record = std::get_if<RecordFrame>(&top)) {
        if (record->array_form) {
            if (record->next >= record->field_count) return false;
            return assign(record->fields[record->next++].target, e);
        }
        if (record->pending_known) return assign(record->fields[record->pending].target, e);
        if (e.opens()) frames_.push_back(SkipFrame{});
        return true;
    }
    if (auto* hosts = std::get_if<HostsFrame>(&top)) {
        if (!e.opens()) return false;
        SavedHost& host = hosts->hosts->emplace_back();
        RecordFrame frame;
        frame.array_form = e.kind == Event::Kind::Array;
        frame.add("addr", &host.addr);
        frame.add("port", &host.port);
        frame.add("name", &host.name);
        frame.add("password", &host.password);
        frame.add("display_id", &host.display_id);
        frame.add("last_used", &host.last_used);
        frame.add("os", &host.os);
        frame.stored = std::make_unique<std::string>();
        frame.add("password_protected", frame.stored.get());
        frame.password = &host.password;
        frame.unreadable_seal = &host.unreadable_seal;
        frames_.push_back(std::move(frame));
        return true;
    }
    auto& enum_frame = std::get<EnumFrame>(top);
    if (enum_frame.state != EnumFrame::State::GotKey || e.kind != Event::Kind::Null) return false;
    enum_frame.state = EnumFrame::State::GotValue;
    return true;
}

// May push a frame: callers must not touch the top frame afterwards.
bool Reader::assign(Target target, const Event& e) {
    using K = Event::Kind;
    if (auto* p = std::get_if<std::string*>(&target)) {
        if (e.kind != K::String) return false;
        (*p)->assign(e.text);
        return true;
    }
    if (auto* p = std::get_if<bool*>(&target)) {
        if (e.kind != K::Bool) return false;
        **p = e.boolean;
        return true;
    }
    if (auto* p = std::get_if<uint16_t*>(&target)) return read_unsigned(e, *p);
    if (auto* p = std::get_if<uint32_t*>(&target)) return read_unsigned(e, *p);
    if (auto* p = std::get_if<uint64_t*>(&target)) return read_unsigned(e, *p);
    if (auto* p = std::get_if<std::optional<uint8_t>*>(&target)) {
        if (e.kind == K::Null) {
            (*p)->reset();
            return true;
        }
        uint8_t os = 0;
        if (!read_unsigned(e, &os)) return false;
        **p = os;
        return true;
    }
    if (auto* p = std::get_if<float*>(&target)) return read_float(e, *p);
    if (is_enum(target)) {
        if (e.kind == K::String) return set_enum_by_name(target, e.text);
        if (e.kind != K::Object) return false;
        frames_.push_back(EnumFrame{target});
        return true;
    }
    if (auto* p = std::get_if<std::vector<SavedHost>*>(&target)) {
        if (e.kind != K::Array) return false;
        frames_.push_back(HostsFrame{*p});
        return true;
    }
    if (!e.opens()) return false;
    push_record(target, e.kind == K::Array);
    return true;
}

void Reader::push_record(Target record, bool array_form) {
    RecordFrame frame;
    frame.array_form = array_form;
    if (auto* config = std::get_if<Config*>(&record)) {
        Config& c = **config;
        frame.add("settings", &c.settings);
        frame.add("hosts", &c.hosts);
        frame.add("host", &c.host);
        frame.add("ui", &c.ui);
    } else if (auto* settings = std::get_if<Settings*>(&record)) {
        Settings& s = **settings;
        frame.add("resolution", &s.resolution);
        frame.add("fps", &s.fps);
        frame.add("quality", &s.quality);
        frame.add("custom_mbps", &s.custom_mbps);
        frame.add("codec", &s.codec);
        frame.add("audio", &s.audio);
        frame.add("clipboard", &s.clipboard);
        frame.add("cursor_in_video", &s.cursor_in_video);
        frame.add("swap_ctrl_cmd", &s.swap_ctrl_cmd);
        frame.add("fullscreen", &s.fullscreen);
        frame.add("vsync", &s.vsync);
        frame.add("show_stats", &s.show_stats);
        frame.add("show_toolbar", &s.show_toolbar);
        frame.add("edge_pos", &s.edge_pos);
    } else if (auto* host = std::get_if<HostConfig*>(&record)) {
        HostConfig& h = **host;
        frame.add("enabled", &h.enabled);
        frame.add("password", &h.password);
        frame.add("port", &h.port);
        frame.stored = std::make_unique<std::string>();
        frame.add("password_protected", frame.stored.get());
        frame.password = &h.password;
    } else {
        UiConfig& u = *std::get<UiConfig*>(record);
        frame.add("close_to_tray", &u.close_to_tray);
        frame.add("hide_during_session", &u.hide_during_session);
        frame.add("appearance", &u.appearance);
    }
    frames_.push_back(std::move(frame));
}

bool Reader::key(std::string& name) {
    Frame& top = frames_.back();
    if (std::holds_alternative<SkipFrame>(top)) return true;
    if (auto* record = std::get_if<RecordFrame>(&top)) {
        record->pending_known = false;
        for (size_t i = 0; i < record->field_count; ++i) {
            if (record->fields[i].key != name) continue;
            const uint32_t bit = uint32_t{1} << i;
            if (record->seen & bit) return false;
            record->seen |= bit;
            record->pending = i;
            record->pending_known = true;
            break;
        }
        return true;
    }
    auto* enum_frame = std::get_if<EnumFrame>(&top);
    if (enum_frame == nullptr || enum_frame->state != EnumFrame::State::Open) return false;
    if (!set_enum_by_name(enum_frame->target, name)) return false;
    enum_frame->state = EnumFrame::State::GotKey;
    return true;
}

bool Reader::close() {
    --depth_;
    Frame& top = frames_.back();
    if (auto* skip = std::get_if<SkipFrame>(&top)) {
        if (--skip->depth == 0) frames_.pop_back();
        return true;
    }
    if (auto* record = std::get_if<RecordFrame>(&top)) {
        finish_record(*record);
    } else if (auto* enum_frame = std::get_if<EnumFrame>(&top)) {
        if (enum_frame->state != EnumFrame::State::GotValue) return false;
    }
    frames_.pop_back();
    return true;
}

// A stored password that does not decode or unprotect to UTF-8 (another user's
// or PC's) leaves the plain value that was read.
void Reader::finish_record(RecordFrame& frame) {
    if (frame.password == nullptr || frame.stored->empty()) return;
    auto plain = open_seal(*frame.stored);
    if (plain) {
        *frame.password = std::move(*plain);
    } else if (frame.unreadable_seal != nullptr) {
        *frame.unreadable_seal = *frame.stored;
    }
}

std::optional<std::string> Reader::open_seal(const std::string& stored) {
    auto bytes = base64_decode(stored);
    if (!bytes) return std::nullopt;
    auto plain = protection_.unprotect(*bytes);
    if (!plain) return std::nullopt;
    std::string text(plain->begin(), plain->end());
    if (!utf8_valid(text)) return std::nullopt;
    return text;
}

}  // namespace

std::optional<Config> config_from_json(std::string_view bytes, DataProtection& protection) {
    // The parser would skip a byte-order mark, and it takes a NUL byte for the end
    // of the input, accepting whatever follows it. Neither belongs in a JSON text.
    if (bytes.starts_with(kByteOrderMark) || bytes.find('\0') != std::string_view::npos) return std::nullopt;
    const BlankedNumbers blanked = blank_numbers_beyond_double_range(bytes);
    const std::string_view text = blanked.ordinals.empty() ? bytes : std::string_view(blanked.text);
    Config config;
    Reader reader(config, protection, blanked.ordinals);
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false)) {
        return std::nullopt;
    }
    return config;
}

}  // namespace vesko
