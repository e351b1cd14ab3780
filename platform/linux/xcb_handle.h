// Owning handles for an xcb connection and its replies, and the error texts of X failures.
// Every X call of the Linux backends goes through these: failures come back as values
// from the connection, never through a process-wide handler.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <xcb/xcb.h>

#include "core/base/error.h"

namespace vesko::x11 {

struct ConnectionCloser {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

// xcb hands out replies and errors allocated with malloc.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

struct Display {
    Connection conn;
    xcb_screen_t* screen = nullptr;  // the default screen; owned by conn's setup data
};

// Connects to x_display (empty: the DISPLAY variable) and finds its default screen.
Result<Display> connect(const std::string& x_display);

// "X connection failed: ..." for a code of xcb_connection_has_error.
Error connection_error(int code);
// "X error BadValue" for an error that came back in place of a reply or in the event queue.
Error request_error(const xcb_generic_error_t& error);

// Waits for a request sent with its _checked form: the X error under the request's name,
// or the connection's failure when the connection broke instead.
Status check_request(xcb_connection_t* c, xcb_void_cookie_t cookie, const char* request);

// Sequence numbers wrap at 32 bits: a was sent before b when it lies less than half the
// range behind it.
inline bool sequence_before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

// The atom of name (InternAtom); with only_if_exists, XCB_ATOM_NONE for a name no client
// has interned yet.
Result<xcb_atom_t> intern_atom(xcb_connection_t* c, std::string_view name, bool only_if_exists = false);

// Answers a selection request: the data is in property, or XCB_NONE when it was refused.
void notify_selection(xcb_connection_t* c, const xcb_selection_request_event_t& request, xcb_atom_t property);

// Takes a reply fetched with its error out-parameter: the reply, or the error (freed here)
// under the request's name, or the connection's failure when neither came back.
template <class R>
Result<Reply<R>> take_reply(xcb_connection_t* c, R* reply, xcb_generic_error_t*& error, const char* request) {
    Reply<R> owned(reply);
    Reply<xcb_generic_error_t> owned_error(error);
    error = nullptr;
    if (owned_error) return fail(request_error(*owned_error).context(request));
    if (!owned) return fail(connection_error(xcb_connection_has_error(c)).context(request));
    return owned;
}

}  // namespace vesko::x11
