#include <cstring>

#include <xcb/xfixes.h>

#include "platform/cursor_source.h"
#include "platform/linux/xcb_handle.h"

namespace vesko {

namespace {

class X11CursorSource final : public CursorSource {
public:
    explicit X11CursorSource(x11::Display display) : display_(std::move(display)) {}

    Status init() {
        xcb_connection_t* c = display_.conn.get();
        xcb_generic_error_t* error = nullptr;
        auto version = x11::take_reply(c, xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), &error),
                                       error, "XFixesQueryVersion");
        if (!version) return fail(std::move(version.error()));
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
        if (ext == nullptr || !ext->present) return fail("XFIXES extension missing");
        event_base_ = ext->first_event;
        auto cookie = xcb_xfixes_select_cursor_input_checked(c, display_.screen->root,
                                                             XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
        return x11::check_request(c, cookie, "XFixesSelectCursorInput");
    }

    std::optional<uint32_t> current_serial() override {
        xcb_connection_t* c = display_.conn.get();
        if (xcb_connection_has_error(c)) return std::nullopt;
        while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
            x11::Reply<xcb_generic_event_t> owned(ev);
            if ((ev->response_type & 0x7F) == event_base_ + XCB_XFIXES_CURSOR_NOTIFY) {
                serial_ = reinterpret_cast<xcb_xfixes_cursor_notify_event_t*>(ev)->cursor_serial;
                known_ = true;
            }
        }
        if (!known_) {
            // No notice yet: ask once for the picture, which names the serial.
            auto image = current_image();
            if (!image) return std::nullopt;
        }
        return serial_;
    }

    Result<CursorImage> current_image() override {
        xcb_connection_t* c = display_.conn.get();
        xcb_generic_error_t* error = nullptr;
        auto reply = x11::take_reply(c, xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), &error),
                                     error, "XFixesGetCursorImage");
        if (!reply) return fail(std::move(reply.error()));
        const auto* r = reply->get();
        if (r->width > kMaxCursorSide || r->height > kMaxCursorSide) return fail("cursor picture too large");
        const uint64_t pixels = static_cast<uint64_t>(r->width) * r->height;
        const int length = xcb_xfixes_get_cursor_image_cursor_image_length(r);
        if (length < 0 || static_cast<uint64_t>(length) < pixels) return fail("cursor picture cut short");
        CursorImage image;
        image.serial = r->cursor_serial;
        image.width = r->width;
        image.height = r->height;
        image.hot_x = r->xhot;
        image.hot_y = r->yhot;
        image.argb.resize(static_cast<size_t>(pixels));
        std::memcpy(image.argb.data(), xcb_xfixes_get_cursor_image_cursor_image(r), pixels * 4);
        serial_ = image.serial;
        known_ = true;
        return image;
    }

private:
    x11::Display display_;
    uint8_t event_base_ = 0;
    uint32_t serial_ = 0;
    bool known_ = false;
};

}  // namespace

Result<std::unique_ptr<CursorSource>> open_cursor_source(const std::string& x_display) {
    auto display = x11::connect(x_display);
    if (!display) return fail(std::move(display.error()));
    auto source = std::make_unique<X11CursorSource>(std::move(*display));
    if (auto s = source->init(); !s) return fail(std::move(s.error()));
    return std::unique_ptr<CursorSource>(std::move(source));
}

}  // namespace vesko
