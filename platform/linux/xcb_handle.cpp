#include "platform/linux/xcb_handle.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace vesko::x11 {

Result<Display> connect(const std::string& x_display) {
    std::string name = x_display;
    if (name.empty()) {
        const char* env = std::getenv("DISPLAY");
        if (env == nullptr || *env == '\0') return fail("DISPLAY is not set");
        name = env;
    }
    int screen_number = 0;
    // One connect at a time: xcb_connect finds the authority file through libXau, which
    // builds its name in one static buffer (freed and reallocated when it is too small).
    static std::mutex connect_mutex;
    std::unique_lock connect_lock(connect_mutex);
    Connection conn(xcb_connect(name.c_str(), &screen_number));
    connect_lock.unlock();
    // xcb_connect never returns null; a failed connection is an object in the error state.
    if (const int code = xcb_connection_has_error(conn.get()); code != 0) {
        return fail(connection_error(code).context(fmt::format("connect to X display \"{}\"", name)));
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn.get()));
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) return fail(fmt::format("X screen {} does not exist", screen_number));
    return Display{std::move(conn), it.data};
}

Error connection_error(int code) {
    const char* what = "no X connection";
    switch (code) {
        case XCB_CONN_ERROR: what = "socket, pipe or stream error"; break;
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: what = "extension not supported"; break;
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT: what = "out of memory"; break;
        case XCB_CONN_CLOSED_REQ_LEN_EXCEED: what = "request longer than the server accepts"; break;
        case XCB_CONN_CLOSED_PARSE_ERR: what = "invalid display name"; break;
        case XCB_CONN_CLOSED_INVALID_SCREEN: what = "no such screen on the server"; break;
        case XCB_CONN_CLOSED_FDPASSING_FAILED: what = "file descriptor passing failed"; break;
        default: break;
    }
    return Error(fmt::format("X connection failed: {}", what));
}

Error request_error(const xcb_generic_error_t& error) {
    static constexpr const char* kCoreErrors[] = {
        nullptr,     "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
        "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
        "BadColor",  "BadGC",      "BadIDChoice", "BadName",     "BadLength", "BadImplementation",
    };
    const unsigned code = error.error_code;
    if (code > 0 && code < std::size(kCoreErrors)) return Error(fmt::format("X error {}", kCoreErrors[code]));
    // Extension errors are numbered from the extension's first error code, which varies by server.
    return Error(fmt::format("X error {} (major {}, minor {})", code, error.major_code, error.minor_code));
}

Status check_request(xcb_connection_t* c, xcb_void_cookie_t cookie, const char* request) {
    Reply<xcb_generic_error_t> error(xcb_request_check(c, cookie));
    if (error) return fail(request_error(*error).context(request));
    if (const int code = xcb_connection_has_error(c); code != 0) return fail(connection_error(code).context(request));
    return {};
}

Result<xcb_atom_t> intern_atom(xcb_connection_t* c, std::string_view name, bool only_if_exists) {
    xcb_generic_error_t* error = nullptr;
    auto reply = take_reply(
        c,
        xcb_intern_atom_reply(
            c, xcb_intern_atom(c, only_if_exists ? 1 : 0, static_cast<uint16_t>(name.size()), name.data()), &error),
        error, "InternAtom");
    if (!reply) return fail(std::move(reply.error()));
    return (*reply)->atom;
}

void notify_selection(xcb_connection_t* c, const xcb_selection_request_event_t& request, xcb_atom_t property) {
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = property;
    // SendEvent takes the full 32 bytes of an event.
    char wire[32] = {};
    static_assert(sizeof notify <= sizeof wire);
    std::memcpy(wire, &notify, sizeof notify);
    xcb_send_event(c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, wire);
}

}  // namespace vesko::x11
