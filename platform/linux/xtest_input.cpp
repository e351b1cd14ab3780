// Input for an X desktop through XTest, with key codes from the server's XKB keymap.
#include <algorithm>
#include <limits>

#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include "platform/input_sink.h"
#include "platform/linux/xcb_handle.h"

namespace vesko {

namespace {

struct ContextUnref {
    void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
struct KeymapUnref {
    void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};
using XkbContext = std::unique_ptr<xkb_context, ContextUnref>;
using XkbKeymap = std::unique_ptr<xkb_keymap, KeymapUnref>;

constexpr uint8_t kAbsoluteMotion = 0;
constexpr uint8_t kRelativeMotion = 1;
constexpr uint8_t kCoreDevice = 0;  // XTest's own virtual devices, attached to the core pointer and keyboard

// Root coordinates are 16-bit on the wire; the server clamps to the screen anyway.
int16_t to_coordinate(int32_t v) {
    return static_cast<int16_t>(
        std::clamp<int32_t>(v, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()));
}

// The keymap of the core keyboard, or null when the server's XKB cannot be read: callers
// then fall back to the evdev key-code layout.
XkbKeymap read_keymap(xcb_connection_t* c, xkb_context* ctx) {
    if (ctx == nullptr) return nullptr;
    if (!xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr)) {
        return nullptr;
    }
    const int32_t device = xkb_x11_get_core_keyboard_device_id(c);
    if (device < 0) return nullptr;
    return XkbKeymap(xkb_x11_keymap_new_from_device(ctx, c, device, XKB_KEYMAP_COMPILE_NO_FLAGS));
}

class XTestSink final : public InputSink {
public:
    XTestSink(x11::Display display, XkbContext ctx, XkbKeymap keymap)
        : display_(std::move(display)), ctx_(std::move(ctx)), keymap_(std::move(keymap)) {}

    bool has_keymap() const override { return keymap_ != nullptr; }

    uint8_t keycode_for_name(std::string_view xkb_name) const override {
        if (!keymap_) return 0;
        const std::string name(xkb_name);
        const xkb_keycode_t code = xkb_keymap_key_by_name(keymap_.get(), name.c_str());
        // X key codes are one byte and start at 8.
        if (code == XKB_KEYCODE_INVALID || code < 8 || code > 255) return 0;
        return static_cast<uint8_t>(code);
    }

    Status inject(std::span<const InputEvent> events) override {
        xcb_connection_t* c = display_.conn.get();
        const xcb_window_t root = display_.screen->root;
        for (const InputEvent& e : events) {
            switch (e.kind) {
                case InputEvent::Kind::Key:
                    xcb_test_fake_input(c, e.down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, e.code, XCB_CURRENT_TIME, XCB_NONE,
                                        0, 0, kCoreDevice);
                    break;
                case InputEvent::Kind::Button:
                    xcb_test_fake_input(c, e.down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, e.code, XCB_CURRENT_TIME,
                                        XCB_NONE, 0, 0, kCoreDevice);
                    break;
                case InputEvent::Kind::Motion:
                    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, kAbsoluteMotion, XCB_CURRENT_TIME, root,
                                        to_coordinate(e.x), to_coordinate(e.y), kCoreDevice);
                    break;
                case InputEvent::Kind::RelativeMotion:
                    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, kRelativeMotion, XCB_CURRENT_TIME, XCB_NONE,
                                        to_coordinate(e.x), to_coordinate(e.y), kCoreDevice);
                    break;
            }
        }
        xcb_flush(c);
        // The connection selects no events, so the queue holds only the errors of refused
        // input (a key code the server lacks); they are dropped so they cannot pile up.
        while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) std::free(ev);
        if (const int code = xcb_connection_has_error(c); code != 0) {
            return fail(x11::connection_error(code).context("XTestFakeInput"));
        }
        return {};
    }

private:
    x11::Display display_;
    XkbContext ctx_;
    XkbKeymap keymap_;
};

}  // namespace

Result<std::unique_ptr<InputSink>> open_input_sink(const std::string& x_display) {
    auto display = x11::connect(x_display);
    if (!display) return fail(std::move(display.error()));
    xcb_connection_t* c = display->conn.get();
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_test_id);
    if (ext == nullptr || !ext->present) return fail("the X server has no XTEST extension");
    xcb_generic_error_t* err = nullptr;
    auto version =
        x11::take_reply(c, xcb_test_get_version_reply(c, xcb_test_get_version(c, 2, 2), &err), err, "XTestGetVersion");
    if (!version) return fail(std::move(version.error()));

    XkbContext ctx(xkb_context_new(
        static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES)));
    // libxkbcommon would otherwise print its own complaints about odd keymaps to standard error.
    if (ctx) xkb_context_set_log_level(ctx.get(), XKB_LOG_LEVEL_CRITICAL);
    XkbKeymap keymap = read_keymap(c, ctx.get());
    if (const int code = xcb_connection_has_error(c); code != 0) return fail(x11::connection_error(code));
    return std::unique_ptr<InputSink>(new XTestSink(std::move(*display), std::move(ctx), std::move(keymap)));
}

}  // namespace vesko
