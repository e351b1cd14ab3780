#include "platform/testing/x11_test_selection.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>
#include <xcb/xcb.h>

#include "core/base/thread.h"
#include "platform/linux/xcb_handle.h"

namespace vesko::testing {

namespace {

using Clock = std::chrono::steady_clock;
using Event = x11::Reply<xcb_generic_event_t>;

constexpr size_t kEndlessSteps = 4096;

Result<std::string> atom_name(xcb_connection_t* c, xcb_atom_t atom) {
    xcb_generic_error_t* err = nullptr;
    auto reply = x11::take_reply(c, xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), &err), err, "GetAtomName");
    if (!reply) return fail(std::move(reply.error()));
    return std::string(xcb_get_atom_name_name(reply->get()),
                       static_cast<size_t>(xcb_get_atom_name_name_length(reply->get())));
}

Result<xcb_window_t> make_window(xcb_connection_t* c, xcb_window_t root, uint32_t event_mask) {
    const xcb_window_t window = xcb_generate_id(c);
    const xcb_void_cookie_t cookie =
        xcb_create_window_checked(c, XCB_COPY_FROM_PARENT, window, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                                  XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &event_mask);
    if (auto ok = x11::check_request(c, cookie, "CreateWindow"); !ok) return fail(std::move(ok.error()));
    return window;
}

// The next event that want accepts; others are dropped. None at the deadline.
template <class Want>
Event wait_event(xcb_connection_t* c, Clock::time_point deadline, Want want) {
    while (true) {
        while (Event e{xcb_poll_for_event(c)}) {
            if (want(*e)) return e;
        }
        if (xcb_connection_has_error(c) != 0) return nullptr;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return nullptr;
        xcb_flush(c);
        pollfd fd = {xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(left));
    }
}

Result<x11::Reply<xcb_get_property_reply_t>> get_whole_property(xcb_connection_t* c, xcb_window_t window,
                                                                xcb_atom_t property) {
    xcb_generic_error_t* err = nullptr;
    return x11::take_reply(
        c,
        xcb_get_property_reply(
            c, xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4), &err),
        err, "GetProperty");
}

std::string_view property_bytes(const xcb_get_property_reply_t& r) {
    return {static_cast<const char*>(xcb_get_property_value(&r)),
            static_cast<size_t>(std::max(0, xcb_get_property_value_length(&r)))};
}

struct Converted {
    xcb_atom_t type = XCB_NONE;
    std::string data;
    bool incremental = false;
};

Result<Converted> convert(xcb_connection_t* c, xcb_window_t root, std::string_view target_name,
                          std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    auto window = make_window(c, root, XCB_EVENT_MASK_PROPERTY_CHANGE);
    if (!window) return fail(std::move(window.error()));
    auto clipboard = x11::intern_atom(c, "CLIPBOARD");
    auto target = x11::intern_atom(c, target_name);
    auto property = x11::intern_atom(c, "VESKO_TEST_PASTE");
    auto incr = x11::intern_atom(c, "INCR");
    for (auto* atom : {&clipboard, &target, &property, &incr})
        if (!*atom) return fail(std::move(atom->error()));

    xcb_convert_selection(c, *window, *clipboard, *target, *property, XCB_CURRENT_TIME);
    Event notify = wait_event(
        c, deadline, [&](const xcb_generic_event_t& e) { return (e.response_type & 0x7F) == XCB_SELECTION_NOTIFY; });
    if (!notify) return fail("no SelectionNotify", ErrorKind::TimedOut);
    if (reinterpret_cast<const xcb_selection_notify_event_t&>(*notify).property == XCB_NONE)
        return fail("conversion refused");

    auto first = get_whole_property(c, *window, *property);
    if (!first) return fail(std::move(first.error()));
    Converted out;
    out.type = (*first)->type;
    xcb_delete_property(c, *window, *property);
    if (out.type != *incr) {
        out.data = std::string(property_bytes(**first));
        xcb_flush(c);
        return out;
    }
    out.incremental = true;
    out.type = XCB_NONE;
    while (true) {
        Event step = wait_event(c, deadline, [&](const xcb_generic_event_t& e) {
            if ((e.response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
            const auto& n = reinterpret_cast<const xcb_property_notify_event_t&>(e);
            return n.atom == *property && n.state == XCB_PROPERTY_NEW_VALUE;
        });
        if (!step) return fail("INCR transfer stalled", ErrorKind::TimedOut);
        auto chunk = get_whole_property(c, *window, *property);
        if (!chunk) return fail(std::move(chunk.error()));
        xcb_delete_property(c, *window, *property);
        const std::string_view bytes = property_bytes(**chunk);
        if (bytes.empty()) {
            xcb_flush(c);
            return out;
        }
        out.type = (*chunk)->type;
        out.data.append(bytes);
    }
}

}  // namespace

struct SelectionOwner::State {
    struct Transfer {
        xcb_window_t requestor = XCB_NONE;
        xcb_atom_t property = XCB_NONE;
        std::string text;
        size_t step = 0;
        size_t offset = 0;
        bool endless = false;
        size_t steps_sent = 0;
    };

    x11::Display display;
    xcb_connection_t* c = nullptr;
    xcb_window_t window = XCB_NONE;
    xcb_atom_t clipboard = XCB_NONE, targets = XCB_NONE, utf8 = XCB_NONE, incr = XCB_NONE;
    int stop_fd = -1;
    Thread thread;

    std::mutex mutex;  // guards the members below
    std::string text;
    CopyStyle style;
    bool owning = false;
    uint32_t owned_since = 0;  // the sequence number of the SetSelectionOwner that made us owner
    size_t incremental = 0;
    std::vector<Transfer> transfers;

    void run();
    void handle(const xcb_generic_event_t& e);
    void serve(const xcb_selection_request_event_t& r);
    void next_step(xcb_window_t requestor, xcb_atom_t property);
};

void SelectionOwner::State::run() {
    while (true) {
        while (Event e{xcb_poll_for_event(c)}) {
            std::lock_guard lock(mutex);
            handle(*e);
        }
        xcb_flush(c);
        if (xcb_connection_has_error(c) != 0) return;
        pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {stop_fd, POLLIN, 0}};
        ::poll(fds, 2, 1000);
        if (fds[1].revents & POLLIN) return;
    }
}

void SelectionOwner::State::handle(const xcb_generic_event_t& e) {
    switch (e.response_type & 0x7F) {
        case 0: {  // a requestor's window went away mid-transfer
            const auto& err = reinterpret_cast<const xcb_generic_error_t&>(e);
            std::erase_if(transfers, [&](const Transfer& t) { return t.requestor == err.resource_id; });
            break;
        }
        case XCB_SELECTION_REQUEST: serve(reinterpret_cast<const xcb_selection_request_event_t&>(e)); break;
        case XCB_SELECTION_CLEAR:
            if (!x11::sequence_before(e.full_sequence, owned_since)) owning = false;
            break;
        case XCB_PROPERTY_NOTIFY: {
            const auto& n = reinterpret_cast<const xcb_property_notify_event_t&>(e);
            if (n.state == XCB_PROPERTY_DELETE) next_step(n.window, n.atom);
            break;
        }
        default: break;
    }
}

void SelectionOwner::State::serve(const xcb_selection_request_event_t& r) {
    const xcb_atom_t property = r.property == XCB_NONE ? r.target : r.property;
    bool given = false;
    if (owning && !style.not_text && r.selection == clipboard) {
        if (r.target == targets) {
            const xcb_atom_t offered[] = {targets, utf8};
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, property, XCB_ATOM_ATOM, 32, 2, offered);
            given = true;
        } else if (r.target == utf8) {
            const bool endless = style.endless_announcing != 0;
            if (!endless && text.size() <= style.incr_step) {
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, property, utf8, 8,
                                    static_cast<uint32_t>(text.size()), text.data());
            } else {
                const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
                xcb_change_window_attributes(c, r.requestor, XCB_CW_EVENT_MASK, &mask);
                const uint32_t announced = endless ? style.endless_announcing : static_cast<uint32_t>(text.size());
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, property, incr, 32, 1, &announced);
                transfers.push_back({r.requestor, property, text, style.incr_step, 0, endless, 0});
                ++incremental;
            }
            given = true;
        }
    }
    x11::notify_selection(c, r, given ? property : XCB_NONE);
}

void SelectionOwner::State::next_step(xcb_window_t requestor, xcb_atom_t property) {
    auto it = std::find_if(transfers.begin(), transfers.end(),
                           [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
    if (it == transfers.end()) return;
    std::string step;
    if (it->endless) {
        // The text over and over, each step going on where the last one stopped.
        if (it->steps_sent < kEndlessSteps && !it->text.empty()) {
            while (step.size() < it->step) step += it->text[(it->offset + step.size()) % it->text.size()];
            it->offset += step.size();
        }
    } else {
        step = it->text.substr(it->offset, it->step);
        it->offset += step.size();
    }
    ++it->steps_sent;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, utf8, 8, static_cast<uint32_t>(step.size()),
                        step.data());
    if (step.empty()) transfers.erase(it);
}

SelectionOwner::SelectionOwner(std::unique_ptr<State> state) : state_(std::move(state)) {}

SelectionOwner::~SelectionOwner() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(state_->stop_fd, &one, sizeof one);
    state_->thread.join();
    ::close(state_->stop_fd);
}

Result<std::unique_ptr<SelectionOwner>> SelectionOwner::open(const std::string& x_display) {
    auto display = x11::connect(x_display);
    if (!display) return fail(std::move(display.error()));
    auto state = std::make_unique<State>();
    state->c = display->conn.get();
    auto window = make_window(state->c, display->screen->root, XCB_EVENT_MASK_NO_EVENT);
    if (!window) return fail(std::move(window.error()));
    state->window = *window;
    auto clipboard = x11::intern_atom(state->c, "CLIPBOARD");
    auto targets = x11::intern_atom(state->c, "TARGETS");
    auto utf8 = x11::intern_atom(state->c, "UTF8_STRING");
    auto incr = x11::intern_atom(state->c, "INCR");
    for (auto* atom : {&clipboard, &targets, &utf8, &incr})
        if (!*atom) return fail(std::move(atom->error()));
    state->clipboard = *clipboard;
    state->targets = *targets;
    state->utf8 = *utf8;
    state->incr = *incr;
    state->display = std::move(*display);
    state->stop_fd = eventfd(0, EFD_CLOEXEC);
    if (state->stop_fd < 0) return fail_os("eventfd");
    State* raw = state.get();
    auto thread = spawn_thread("test-selection", ThreadPriority::Normal, [raw] { raw->run(); });
    if (!thread) {
        ::close(state->stop_fd);
        return fail(std::move(thread.error()));
    }
    state->thread = std::move(*thread);
    return std::unique_ptr<SelectionOwner>(new SelectionOwner(std::move(state)));
}

Status SelectionOwner::copy(std::string text, CopyStyle style) {
    xcb_connection_t* c = state_->c;
    {
        std::lock_guard lock(state_->mutex);
        state_->text = std::move(text);
        state_->style = style;
        state_->owning = true;
        state_->owned_since = xcb_set_selection_owner(c, state_->window, state_->clipboard, XCB_CURRENT_TIME).sequence;
    }
    xcb_generic_error_t* err = nullptr;
    auto owner =
        x11::take_reply(c, xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, state_->clipboard), &err), err,
                        "GetSelectionOwner");
    if (!owner) return fail(std::move(owner.error()));
    if ((*owner)->owner != state_->window) return fail("CLIPBOARD was not taken");
    return {};
}

bool SelectionOwner::owns() const {
    std::lock_guard lock(state_->mutex);
    return state_->owning;
}

size_t SelectionOwner::incremental_transfers() const {
    std::lock_guard lock(state_->mutex);
    return state_->incremental;
}

Result<Pasted> paste_selection(const std::string& x_display, std::string_view target,
                               std::chrono::milliseconds timeout) {
    auto display = x11::connect(x_display);
    if (!display) return fail(std::move(display.error()));
    xcb_connection_t* c = display->conn.get();
    auto converted = convert(c, display->screen->root, target, timeout);
    if (!converted) return fail(std::move(converted.error()));
    Pasted out;
    out.data = std::move(converted->data);
    out.incremental = converted->incremental;
    if (converted->type != XCB_NONE) {
        auto name = atom_name(c, converted->type);
        if (!name) return fail(std::move(name.error()));
        out.type = std::move(*name);
    }
    return out;
}

Result<std::vector<std::string>> selection_targets(const std::string& x_display, std::chrono::milliseconds timeout) {
    auto display = x11::connect(x_display);
    if (!display) return fail(std::move(display.error()));
    xcb_connection_t* c = display->conn.get();
    auto converted = convert(c, display->screen->root, "TARGETS", timeout);
    if (!converted) return fail(std::move(converted.error()));
    if (converted->type != XCB_ATOM_ATOM) return fail("TARGETS is not a list of atoms");
    std::vector<std::string> names;
    for (size_t at = 0; at + 4 <= converted->data.size(); at += 4) {
        xcb_atom_t atom = 0;
        std::memcpy(&atom, converted->data.data() + at, 4);
        auto name = atom_name(c, atom);
        if (!name) return fail(std::move(name.error()));
        names.push_back(std::move(*name));
    }
    return names;
}

}  // namespace vesko::testing
