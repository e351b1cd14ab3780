#include "platform/testing/x11_test_desktop.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>

#include "platform/linux/xcb_handle.h"

namespace vesko::testing {

namespace {

Result<xcb_randr_output_t> first_output(xcb_connection_t* c, xcb_window_t root) {
    xcb_generic_error_t* err = nullptr;
    auto res = x11::take_reply(
        c, xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, root), &err), err,
        "RRGetScreenResourcesCurrent");
    if (!res) return fail(std::move(res.error()));
    if (xcb_randr_get_screen_resources_current_outputs_length(res->get()) < 1) return fail("no RandR output");
    return xcb_randr_get_screen_resources_current_outputs(res->get())[0];
}

// RRSetMonitor, built here: libxcb up to 1.15 sizes this request wrongly and shuts the
// connection down with "request longer than the server accepts".
xcb_void_cookie_t send_set_monitor(xcb_connection_t* c, xcb_window_t root, const xcb_randr_monitor_info_t& info) {
    struct {
        uint8_t major_opcode = 0;  // xcb fills in the opcode and the length
        uint8_t minor_opcode = XCB_RANDR_SET_MONITOR;
        uint16_t length = 0;
        xcb_window_t window;
    } header{.window = root};
    static const xcb_protocol_request_t kRequest = {
        .count = 2, .ext = &xcb_randr_id, .opcode = XCB_RANDR_SET_MONITOR, .isvoid = 1};
    // xcb_send_request needs two free slots in front of the parts.
    iovec parts[4] = {};
    parts[2] = {&header, sizeof header};
    parts[3] = {const_cast<xcb_randr_monitor_info_t*>(&info), sizeof info + info.nOutput * sizeof(xcb_randr_output_t)};
    return {xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &kRequest)};
}

Status use_randr_1_5(xcb_connection_t* c) {
    xcb_generic_error_t* err = nullptr;
    auto v = x11::take_reply(c, xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), &err), err,
                             "RRQueryVersion");
    if (!v) return fail(std::move(v.error()));
    return {};
}

}  // namespace

Status set_test_monitors(const std::string& x_display, std::span<const TestMonitor> monitors) {
    auto d = x11::connect(x_display);
    if (!d) return fail(std::move(d.error()));
    xcb_connection_t* c = d->conn.get();
    const xcb_window_t root = d->screen->root;
    if (auto ok = use_randr_1_5(c); !ok) return ok;
    auto output = first_output(c, root);
    if (!output) return fail(std::move(output.error()));
    for (const TestMonitor& m : monitors) {
        auto atom = x11::intern_atom(c, m.name);
        if (!atom) return fail(std::move(atom.error()));
        // The request carries the monitor record followed by its outputs.
        struct {
            xcb_randr_monitor_info_t info;
            xcb_randr_output_t outputs[1];
        } request{};
        request.info.name = *atom;
        request.info.primary = m.primary ? 1 : 0;
        request.info.nOutput = m.owns_output ? 1 : 0;
        request.info.x = m.x;
        request.info.y = m.y;
        request.info.width = m.width;
        request.info.height = m.height;
        // Physical size at about 96 dpi; RandR wants one.
        request.info.width_in_millimeters = m.width * 254u / 960u;
        request.info.height_in_millimeters = m.height * 254u / 960u;
        request.outputs[0] = *output;
        if (auto ok = x11::check_request(c, send_set_monitor(c, root, request.info), "RRSetMonitor"); !ok) {
            return ok;
        }
    }
    return {};
}

Status set_test_edid(const std::string& x_display, std::span<const uint8_t> edid) {
    auto d = x11::connect(x_display);
    if (!d) return fail(std::move(d.error()));
    xcb_connection_t* c = d->conn.get();
    if (auto ok = use_randr_1_5(c); !ok) return ok;
    auto output = first_output(c, d->screen->root);
    if (!output) return fail(std::move(output.error()));
    auto atom = x11::intern_atom(c, "EDID");
    if (!atom) return fail(std::move(atom.error()));
    if (auto ok =
            x11::check_request(c, xcb_randr_configure_output_property_checked(c, *output, *atom, 0, 0, 0, nullptr),
                               "RRConfigureOutputProperty");
        !ok) {
        return ok;
    }
    return x11::check_request(
        c,
        xcb_randr_change_output_property_checked(c, *output, *atom, XCB_ATOM_INTEGER, 8, XCB_PROP_MODE_REPLACE,
                                                 static_cast<uint32_t>(edid.size()), edid.data()),
        "RRChangeOutputProperty");
}

std::vector<uint8_t> make_test_edid(std::string_view name) {
    std::vector<uint8_t> edid(128, 0);
    const uint8_t header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::memcpy(edid.data(), header, sizeof header);
    // First descriptor: a detailed timing (non-zero pixel clock), as real monitors have.
    edid[54] = 0x02;
    edid[55] = 0x3A;
    // Second descriptor: the monitor name, line feed after it, blanks to the end.
    uint8_t* d = edid.data() + 72;
    d[3] = 0xFC;
    const size_t n = std::min<size_t>(name.size(), 13);
    std::memcpy(d + 5, name.data(), n);
    if (n < 13) {
        d[5 + n] = '\n';
        std::fill(d + 6 + n, d + 18, uint8_t{' '});
    }
    uint8_t sum = 0;
    for (size_t i = 0; i < 127; ++i) sum = static_cast<uint8_t>(sum + edid[i]);
    edid[127] = static_cast<uint8_t>(0x100 - sum);
    return edid;
}

struct XObserver::State {
    x11::Display display;
    xcb_window_t window = XCB_NONE;
    std::vector<ButtonRecord> buttons;
    std::vector<KeyRecord> keys;
};

XObserver::XObserver(std::unique_ptr<State> state) : state_(std::move(state)) {}
XObserver::XObserver(XObserver&&) noexcept = default;
XObserver& XObserver::operator=(XObserver&&) noexcept = default;
XObserver::~XObserver() = default;

Result<XObserver> XObserver::open(const std::string& x_display) {
    auto d = x11::connect(x_display);
    if (!d) return fail(std::move(d.error()));
    auto state = std::make_unique<State>();
    state->display = std::move(*d);
    return XObserver(std::move(state));
}

bool XObserver::key_down(uint8_t keycode) {
    xcb_connection_t* c = state_->display.conn.get();
    xcb_generic_error_t* err = nullptr;
    auto keymap = x11::take_reply(c, xcb_query_keymap_reply(c, xcb_query_keymap(c), &err), err, "QueryKeymap");
    if (!keymap) return false;
    return ((*keymap)->keys[keycode / 8] >> (keycode % 8)) & 1;
}

bool XObserver::wait_key(uint8_t keycode, bool down, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (key_down(keycode) != down) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

XObserver::Point XObserver::pointer() {
    xcb_connection_t* c = state_->display.conn.get();
    xcb_generic_error_t* err = nullptr;
    auto p = x11::take_reply(c, xcb_query_pointer_reply(c, xcb_query_pointer(c, state_->display.screen->root), &err),
                             err, "QueryPointer");
    if (!p) return {-1, -1};
    return {(*p)->root_x, (*p)->root_y};
}

XObserver::Point XObserver::wait_pointer(Point want, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Point now = pointer();
    while (now != want && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        now = pointer();
    }
    return now;
}

Status XObserver::watch_buttons() {
    xcb_connection_t* c = state_->display.conn.get();
    const xcb_screen_t* screen = state_->display.screen;
    state_->window = xcb_generate_id(c);
    const uint32_t values[] = {1, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                      XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE};
    if (auto ok = x11::check_request(c,
                                     xcb_create_window_checked(c, XCB_COPY_FROM_PARENT, state_->window, screen->root, 0,
                                                               0, screen->width_in_pixels, screen->height_in_pixels, 0,
                                                               XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                                                               XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values),
                                     "CreateWindow");
        !ok) {
        return ok;
    }
    if (auto ok = x11::check_request(c, xcb_map_window_checked(c, state_->window), "MapWindow"); !ok) return ok;
    xcb_generic_error_t* err = nullptr;
    auto attrs =
        x11::take_reply(c, xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, state_->window), &err), err,
                        "GetWindowAttributes");
    if (!attrs) return fail(std::move(attrs.error()));
    // Without a window manager an override-redirect window is viewable once mapped.
    if ((*attrs)->map_state != XCB_MAP_STATE_VIEWABLE) return fail("button window is not viewable");
    return {};
}

void XObserver::collect(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    xcb_connection_t* c = state_->display.conn.get();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        x11::Reply<xcb_generic_event_t> ev(xcb_poll_for_event(c));
        if (!ev) {
            // Everything that had arrived is recorded.
            if (done() || std::chrono::steady_clock::now() >= deadline || xcb_connection_has_error(c) != 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        const uint8_t type = ev->response_type & 0x7F;
        if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
            const auto* b = reinterpret_cast<const xcb_button_press_event_t*>(ev.get());
            state_->buttons.push_back({b->detail, type == XCB_BUTTON_PRESS, b->root_x, b->root_y});
        } else if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
            const auto* k = reinterpret_cast<const xcb_key_press_event_t*>(ev.get());
            state_->keys.push_back({k->detail, type == XCB_KEY_PRESS});
        }
    }
}

std::vector<ButtonRecord> XObserver::buttons(size_t count, std::chrono::milliseconds timeout) {
    collect([&] { return state_->buttons.size() >= count; }, timeout);
    return state_->buttons;
}

Status XObserver::watch_keys(uint16_t cursor_glyph) {
    if (state_->window == XCB_NONE) {
        if (auto ok = watch_buttons(); !ok) return ok;
    }
    xcb_connection_t* c = state_->display.conn.get();
    if (cursor_glyph != 0) {
        const xcb_font_t font = xcb_generate_id(c);
        xcb_open_font(c, font, 6, "cursor");
        const xcb_cursor_t cursor = xcb_generate_id(c);
        xcb_create_glyph_cursor(c, cursor, font, font, cursor_glyph, static_cast<uint16_t>(cursor_glyph + 1), 0, 0, 0,
                                0xFFFF, 0xFFFF, 0xFFFF);
        if (auto ok =
                x11::check_request(c, xcb_change_window_attributes_checked(c, state_->window, XCB_CW_CURSOR, &cursor),
                                   "ChangeWindowAttributes");
            !ok) {
            return ok;
        }
        xcb_free_cursor(c, cursor);
        xcb_close_font(c, font);
    }
    return x11::check_request(
        c, xcb_set_input_focus_checked(c, XCB_INPUT_FOCUS_POINTER_ROOT, state_->window, XCB_CURRENT_TIME),
        "SetInputFocus");
}

std::vector<KeyRecord> XObserver::keys(size_t count, std::chrono::milliseconds timeout) {
    collect([&] { return state_->keys.size() >= count; }, timeout);
    return state_->keys;
}

std::optional<ShownCursor> shown_cursor(const std::string& x_display) {
    xcb_connection_t* c = xcb_connect(x_display.c_str(), nullptr);
    free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    std::optional<ShownCursor> image;
    if (auto* r = xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr)) {
        const size_t pixels = size_t{r->width} * r->height;
        const int length = xcb_xfixes_get_cursor_image_cursor_image_length(r);
        if (length >= 0 && static_cast<size_t>(length) >= pixels) {
            const uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(r);
            image = ShownCursor{r->width, r->height, r->xhot, r->yhot, std::vector<uint32_t>(px, px + pixels)};
        }
        free(r);
    }
    xcb_disconnect(c);
    return image;
}

}  // namespace vesko::testing
