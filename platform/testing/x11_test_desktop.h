// Test-side control and observation of a private X server (see test_servers.h): RandR
// monitor layouts, a monitor's EDID, and reading back key state, pointer and button events.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

struct xcb_connection_t;

namespace vesko::testing {

struct TestMonitor {
    std::string name;  // "HDMI-1"
    int16_t x = 0, y = 0;
    uint16_t width = 0, height = 0;
    bool primary = false;
    // Whether the monitor takes over the server's own output (and hides its automatic
    // monitor) or stands alone without an output.
    bool owns_output = false;
};

// Defines the RandR monitors of the server's default screen.
Status set_test_monitors(const std::string& x_display, std::span<const TestMonitor> monitors);

// Makes edid the "EDID" property of the screen's first RandR output.
Status set_test_edid(const std::string& x_display, std::span<const uint8_t> edid);

// A 128-byte EDID base block whose monitor-name descriptor holds name (at most 13 bytes).
std::vector<uint8_t> make_test_edid(std::string_view name);

struct ButtonRecord {
    uint8_t button = 0;
    bool press = false;
    int16_t x = 0, y = 0;  // root coordinates at the event

    bool operator==(const ButtonRecord&) const = default;
};

struct KeyRecord {
    uint8_t keycode = 0;
    bool press = false;

    bool operator==(const KeyRecord&) const = default;
};

// A client of its own on the server that looks at the input the server has received.
class XObserver {
public:
    static Result<XObserver> open(const std::string& x_display);
    XObserver(XObserver&&) noexcept;
    XObserver& operator=(XObserver&&) noexcept;
    ~XObserver();

    bool key_down(uint8_t keycode);
    // Waits until the key is in the wanted state; false after the timeout.
    bool wait_key(uint8_t keycode, bool down, std::chrono::milliseconds timeout = std::chrono::seconds(5));

    struct Point {
        int x = 0, y = 0;
        bool operator==(const Point&) const = default;
    };
    Point pointer();
    // Waits until the pointer is at p; returns where it last was.
    Point wait_pointer(Point p, std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Covers the screen with a window that selects button events, so that every click lands
    // on it. Returns once the window is viewable.
    Status watch_buttons();
    // The button events received so far, waiting until there are at least count of them.
    std::vector<ButtonRecord> buttons(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // The same window (made if it was not yet) as a recorder of typed keys: it takes the
    // input focus and, with cursor_glyph other than 0, shows that glyph of the X cursor font
    // as its pointer.
    Status watch_keys(uint16_t cursor_glyph = 0);
    // The key events received so far, waiting until there are at least count of them.
    std::vector<KeyRecord> keys(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    struct State;
    explicit XObserver(std::unique_ptr<State> state);
    // Records the events that arrived, waiting until done() holds or timeout passes.
    void collect(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    std::unique_ptr<State> state_;
};

// The pointer's image as a display shows it now (XFIXES).
struct ShownCursor {
    int width = 0, height = 0, xhot = 0, yhot = 0;
    std::vector<uint32_t> argb;  // premultiplied, as XFIXES gives it
};

// The cursor x_display shows now; nothing when the server gives none.
std::optional<ShownCursor> shown_cursor(const std::string& x_display);

}  // namespace vesko::testing
