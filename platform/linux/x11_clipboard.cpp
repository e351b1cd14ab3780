// The X11 CLIPBOARD selection through xcb. XFIXES selection events count the changes of
// owner; texts travel as UTF8_STRING (STRING for clients that ask for Latin-1), in INCR
// steps when they are large (ICCCM section 2.7.2).
#include "platform/clipboard.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include "core/base/file_descriptor.h"
#include "platform/linux/xcb_handle.h"

namespace vesko {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Texts above this size go in INCR steps of this size (smaller when the server's request
// limit is smaller).
constexpr size_t kIncrStepBytes = 256 * 1024;
// A peer that keeps one step of a transfer waiting longer than this is given up.
constexpr auto kTransferStepTimeout = 2s;
// No read of the clipboard lasts longer, however slowly the owner paces its INCR steps.
constexpr auto kReadTimeout = 10s;
// What a ChangeProperty request needs besides its data, BIG-REQUESTS form included.
constexpr uint64_t kChangePropertyOverhead = 64;

constexpr uint32_t kSelectionEvents = XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE;

struct Atoms {
    xcb_atom_t clipboard = XCB_NONE;
    xcb_atom_t targets = XCB_NONE;
    xcb_atom_t utf8_string = XCB_NONE;
    xcb_atom_t incr = XCB_NONE;
    xcb_atom_t transfer = XCB_NONE;  // the property on our reader window that owners fill
};

// ISO Latin-1 for the STRING target: characters beyond U+00FF (and broken sequences) become '?'.
std::string to_latin1(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(utf8[i]); };
    for (size_t i = 0; i < utf8.size();) {
        const uint8_t lead = byte(i);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
        } else if ((lead == 0xC2 || lead == 0xC3) && i + 1 < utf8.size() && (byte(i + 1) & 0xC0) == 0x80) {
            out += static_cast<char>(((lead & 0x1F) << 6) | (byte(i + 1) & 0x3F));
            i += 2;
        } else {
            out += '?';
            ++i;
            while (i < utf8.size() && (byte(i) & 0xC0) == 0x80) ++i;
        }
    }
    return out;
}

Result<xcb_window_t> create_hidden_window(xcb_connection_t* c, xcb_window_t root, uint32_t event_mask) {
    const xcb_window_t window = xcb_generate_id(c);
    const xcb_void_cookie_t cookie =
        xcb_create_window_checked(c, XCB_COPY_FROM_PARENT, window, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                                  XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &event_mask);
    if (auto ok = x11::check_request(c, cookie, "CreateWindow"); !ok) return fail(std::move(ok.error()));
    return window;
}

Result<Atoms> intern_atoms(xcb_connection_t* c) {
    static constexpr std::array<std::string_view, 5> kNames = {"CLIPBOARD", "TARGETS", "UTF8_STRING", "INCR",
                                                               "VESKO_CLIPBOARD"};
    std::array<xcb_intern_atom_cookie_t, kNames.size()> cookies{};
    for (size_t i = 0; i < kNames.size(); ++i)
        cookies[i] = xcb_intern_atom(c, 0, static_cast<uint16_t>(kNames[i].size()), kNames[i].data());
    std::array<xcb_atom_t, kNames.size()> atoms{};
    for (size_t i = 0; i < kNames.size(); ++i) {
        xcb_generic_error_t* error = nullptr;
        auto reply = x11::take_reply(c, xcb_intern_atom_reply(c, cookies[i], &error), error, "InternAtom");
        if (!reply) return fail(std::move(reply.error()));
        atoms[i] = (*reply)->atom;
    }
    return Atoms{atoms[0], atoms[1], atoms[2], atoms[3], atoms[4]};
}

class X11Clipboard final : public Clipboard {
public:
    static Result<std::shared_ptr<Clipboard>> open(const std::string& x_display);

    Result<std::optional<std::string>> read_text(size_t max_bytes) override;
    Status write_text(std::string_view text) override;
    uint32_t change_count() const override { return changes_; }
    void wait_for_change(uint32_t seen, std::chrono::milliseconds timeout) override;
    void wake() override;

private:
    using Event = x11::Reply<xcb_generic_event_t>;

    // A text going to a requestor in INCR steps: each deletion of its property asks for the
    // next step.
    struct Outgoing {
        xcb_window_t requestor = XCB_NONE;
        xcb_atom_t property = XCB_NONE;
        xcb_atom_t type = XCB_NONE;
        std::shared_ptr<const std::string> data;
        size_t offset = 0;
        Clock::time_point deadline;
    };

    X11Clipboard(x11::Display display, Atoms atoms, int wake_fd)
        : display_(std::move(display)), c_(display_.conn.get()), atoms_(atoms), wake_(wake_fd) {}

    bool connected() const { return xcb_connection_has_error(c_) == 0; }
    Error connection_lost() const { return x11::connection_error(xcb_connection_has_error(c_)); }
    bool consume_wake();
    // Flushes and sleeps until the connection (and, with wake, the wake descriptor) has
    // something to read or until.
    void sleep_until_readable(Clock::time_point until, bool wake);

    Event next_event();
    // The next event that want accepts; every other event is handled on the way. None at
    // deadline or when the connection fails.
    template <class Want>
    Event await_event(Clock::time_point deadline, Want want);
    // Handles the queued events the server produced before it processed request sequence;
    // later ones wait in deferred_ for the next look at the event stream.
    void handle_events_before(uint32_t sequence);
    void handle(const xcb_generic_event_t& event);

    void serve_request(const xcb_selection_request_event_t& request);
    void put_text(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type,
                  std::shared_ptr<const std::string> data);
    void continue_outgoing(xcb_window_t requestor, xcb_atom_t property);
    void end_outgoing(std::vector<Outgoing>::iterator it);
    void drop_stalled_outgoing(Clock::time_point now);

    Result<xcb_window_t> selection_owner();
    // Up to units 4-byte units of the transfer property of our reader window, which is kept.
    Result<x11::Reply<xcb_get_property_reply_t>> get_transfer(xcb_atom_t type, uint32_t units);
    Result<std::optional<std::string>> read_converted(size_t max_bytes, Clock::time_point deadline);
    Result<std::optional<std::string>> read_incremental(uint32_t announced, size_t max_bytes,
                                                        Clock::time_point deadline);
    // After a transfer we gave up, the owner may still write into the old window's property;
    // a new window keeps that from mixing into the next read.
    void replace_reader_window();

    x11::Display display_;
    xcb_connection_t* c_;
    Atoms atoms_;
    FileDescriptor wake_;
    xcb_window_t owner_window_ = XCB_NONE;   // owns CLIPBOARD for our writes
    xcb_window_t reader_window_ = XCB_NONE;  // receives conversions of other owners' texts
    uint8_t xfixes_notify_ = 0;
    size_t step_bytes_ = kIncrStepBytes;

    uint32_t changes_ = 0;
    // The text we offer, present while our window owns CLIPBOARD; STRING's form made on demand.
    std::shared_ptr<const std::string> owned_text_;
    std::shared_ptr<const std::string> owned_latin1_;
    std::deque<Event> deferred_;
    std::vector<Outgoing> outgoing_;
};

Result<std::shared_ptr<Clipboard>> X11Clipboard::open(const std::string& x_display) {
    auto display = x11::connect(x_display);
    if (!display) return fail(std::move(display.error()));
    xcb_connection_t* c = display->conn.get();

    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (xfixes == nullptr || !xfixes->present) return fail("the X server has no XFIXES extension");
    xcb_generic_error_t* error = nullptr;
    auto version = x11::take_reply(c, xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), &error),
                                   error, "XFixesQueryVersion");
    if (!version) return fail(std::move(version.error()));

    auto atoms = intern_atoms(c);
    if (!atoms) return fail(std::move(atoms.error()));

    const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) return fail_os("eventfd");
    const xcb_window_t root = display->screen->root;
    std::shared_ptr<X11Clipboard> clipboard(new X11Clipboard(std::move(*display), *atoms, wake_fd));

    auto owner = create_hidden_window(c, root, XCB_EVENT_MASK_NO_EVENT);
    if (!owner) return fail(std::move(owner.error()));
    clipboard->owner_window_ = *owner;
    auto reader = create_hidden_window(c, root, XCB_EVENT_MASK_PROPERTY_CHANGE);
    if (!reader) return fail(std::move(reader.error()));
    clipboard->reader_window_ = *reader;

    const xcb_void_cookie_t select =
        xcb_xfixes_select_selection_input_checked(c, *owner, atoms->clipboard, kSelectionEvents);
    if (auto ok = x11::check_request(c, select, "XFixesSelectSelectionInput"); !ok) return fail(std::move(ok.error()));
    clipboard->xfixes_notify_ = static_cast<uint8_t>(xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY);

    const uint64_t request_bytes = uint64_t{xcb_get_maximum_request_length(c)} * 4;
    if (request_bytes > kChangePropertyOverhead)
        clipboard->step_bytes_ =
            static_cast<size_t>(std::min<uint64_t>(kIncrStepBytes, request_bytes - kChangePropertyOverhead));
    return std::shared_ptr<Clipboard>(std::move(clipboard));
}

bool X11Clipboard::consume_wake() {
    uint64_t count = 0;
    return ::read(wake_.get(), &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

void X11Clipboard::wake() {
    const uint64_t one = 1;
    // Fails only when the counter is near overflow, and then a wake is pending anyway.
    [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
}

void X11Clipboard::sleep_until_readable(Clock::time_point until, bool wake) {
    xcb_flush(c_);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return;
    // A broken connection is always readable; then only the wake descriptor counts.
    pollfd fds[2] = {{connected() ? xcb_get_file_descriptor(c_) : -1, POLLIN, 0}, {wake ? wake_.get() : -1, POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left, 60'000)));
}

X11Clipboard::Event X11Clipboard::next_event() {
    if (!deferred_.empty()) {
        Event event = std::move(deferred_.front());
        deferred_.pop_front();
        return event;
    }
    return Event(xcb_poll_for_event(c_));
}

template <class Want>
X11Clipboard::Event X11Clipboard::await_event(Clock::time_point deadline, Want want) {
    while (true) {
        if (Event event = next_event()) {
            if (want(*event)) return event;
            handle(*event);
            continue;
        }
        if (!connected() || Clock::now() >= deadline) return nullptr;
        sleep_until_readable(deadline, false);
    }
}

void X11Clipboard::handle_events_before(uint32_t sequence) {
    // Events deferred earlier came off the wire before the request was even sent.
    while (!deferred_.empty()) {
        Event event = std::move(deferred_.front());
        deferred_.pop_front();
        handle(*event);
    }
    while (xcb_generic_event_t* raw = xcb_poll_for_queued_event(c_)) {
        Event event(raw);
        if (deferred_.empty() && x11::sequence_before(event->full_sequence, sequence)) {
            handle(*event);
        } else {
            deferred_.push_back(std::move(event));
        }
    }
}

void X11Clipboard::handle(const xcb_generic_event_t& event) {
    const uint8_t type = event.response_type & 0x7F;
    if (type == 0) {
        // A requestor's window vanished under a transfer (BadWindow); other errors of our
        // unchecked requests leave nothing to undo.
        const auto& error = reinterpret_cast<const xcb_generic_error_t&>(event);
        std::erase_if(outgoing_, [&](const Outgoing& o) { return o.requestor == error.resource_id; });
        return;
    }
    if (type == xfixes_notify_) {
        const auto& notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t&>(event);
        // Our own writes were counted when they were made.
        if (notify.selection == atoms_.clipboard && notify.owner != owner_window_) ++changes_;
        return;
    }
    switch (type) {
        case XCB_SELECTION_REQUEST: serve_request(reinterpret_cast<const xcb_selection_request_event_t&>(event)); break;
        case XCB_SELECTION_CLEAR: {
            const auto& clear = reinterpret_cast<const xcb_selection_clear_event_t&>(event);
            if (clear.selection == atoms_.clipboard && clear.owner == owner_window_) {
                owned_text_.reset();
                owned_latin1_.reset();
            }
            break;
        }
        case XCB_PROPERTY_NOTIFY: {
            const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(event);
            if (notify.state == XCB_PROPERTY_DELETE) continue_outgoing(notify.window, notify.atom);
            break;
        }
        default: break;
    }
}

void X11Clipboard::serve_request(const xcb_selection_request_event_t& request) {
    // Clients older than ICCCM 2.0 name no property and mean the target's name.
    const xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
    bool given = false;
    if (owned_text_ && request.selection == atoms_.clipboard) {
        if (request.target == atoms_.targets) {
            const xcb_atom_t targets[] = {atoms_.targets, atoms_.utf8_string, XCB_ATOM_STRING};
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                                std::size(targets), targets);
            given = true;
        } else if (request.target == atoms_.utf8_string) {
            put_text(request.requestor, property, atoms_.utf8_string, owned_text_);
            given = true;
        } else if (request.target == XCB_ATOM_STRING) {
            if (!owned_latin1_) owned_latin1_ = std::make_shared<const std::string>(to_latin1(*owned_text_));
            put_text(request.requestor, property, XCB_ATOM_STRING, owned_latin1_);
            given = true;
        }
    }
    x11::notify_selection(c_, request, given ? property : XCB_NONE);
}

void X11Clipboard::put_text(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type,
                            std::shared_ptr<const std::string> data) {
    if (data->size() <= step_bytes_) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                            static_cast<uint32_t>(data->size()), data->data());
        return;
    }
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c_, requestor, XCB_CW_EVENT_MASK, &mask);
    // INCR announces a lower bound of the size.
    const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(data->size(), UINT32_MAX));
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, atoms_.incr, 32, 1, &size);
    std::erase_if(outgoing_, [&](const Outgoing& o) { return o.requestor == requestor && o.property == property; });
    outgoing_.push_back({requestor, property, type, std::move(data), 0, Clock::now() + kTransferStepTimeout});
}

void X11Clipboard::continue_outgoing(xcb_window_t requestor, xcb_atom_t property) {
    const auto it = std::find_if(outgoing_.begin(), outgoing_.end(),
                                 [&](const Outgoing& o) { return o.requestor == requestor && o.property == property; });
    if (it == outgoing_.end()) return;
    const size_t step = std::min(step_bytes_, it->data->size() - it->offset);
    // The step of length 0 ends the transfer.
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, it->type, 8, static_cast<uint32_t>(step),
                        it->data->data() + it->offset);
    if (step == 0) {
        end_outgoing(it);
        return;
    }
    it->offset += step;
    it->deadline = Clock::now() + kTransferStepTimeout;
}

void X11Clipboard::end_outgoing(std::vector<Outgoing>::iterator it) {
    const xcb_window_t requestor = it->requestor;
    outgoing_.erase(it);
    const bool more =
        std::any_of(outgoing_.begin(), outgoing_.end(), [&](const Outgoing& o) { return o.requestor == requestor; });
    if (!more) {
        const uint32_t none = XCB_EVENT_MASK_NO_EVENT;
        xcb_change_window_attributes(c_, requestor, XCB_CW_EVENT_MASK, &none);
    }
}

void X11Clipboard::drop_stalled_outgoing(Clock::time_point now) {
    for (auto it = outgoing_.begin(); it != outgoing_.end();) {
        if (it->deadline <= now) {
            end_outgoing(it);
            it = outgoing_.begin();
        } else {
            ++it;
        }
    }
}

void X11Clipboard::wait_for_change(uint32_t seen, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        while (Event event = next_event()) handle(*event);
        const auto now = Clock::now();
        drop_stalled_outgoing(now);
        if (changes_ != seen || consume_wake() || now >= deadline) {
            xcb_flush(c_);
            return;
        }
        auto until = deadline;
        for (const Outgoing& o : outgoing_) until = std::min(until, o.deadline);
        sleep_until_readable(until, true);
    }
}

Status X11Clipboard::write_text(std::string_view text) {
    if (!connected()) return fail(connection_lost());
    xcb_set_selection_owner(c_, owner_window_, atoms_.clipboard, XCB_CURRENT_TIME);
    const xcb_get_selection_owner_cookie_t cookie = xcb_get_selection_owner(c_, atoms_.clipboard);
    xcb_generic_error_t* error = nullptr;
    auto reply = x11::take_reply(c_, xcb_get_selection_owner_reply(c_, cookie, &error), error, "GetSelectionOwner");
    if (!reply) return fail(std::move(reply.error()));
    // What happened before our request (a change by someone else, a clear of an older
    // ownership of ours) is counted first; what came after it is counted after our write.
    handle_events_before(cookie.sequence);
    owned_latin1_.reset();
    if ((*reply)->owner != owner_window_) {
        owned_text_.reset();
        return fail("the X server did not make this program the clipboard's owner");
    }
    owned_text_ = std::make_shared<const std::string>(text);
    ++changes_;
    return {};
}

Result<xcb_window_t> X11Clipboard::selection_owner() {
    xcb_generic_error_t* error = nullptr;
    auto reply =
        x11::take_reply(c_, xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, atoms_.clipboard), &error),
                        error, "GetSelectionOwner");
    if (!reply) return fail(std::move(reply.error()));
    return (*reply)->owner;
}

Result<std::optional<std::string>> X11Clipboard::read_text(size_t max_bytes) {
    if (!connected()) return fail(connection_lost());
    const auto owner = selection_owner();
    if (!owner) return fail(std::move(owner.error()));
    if (*owner == XCB_NONE) return std::nullopt;
    if (*owner == owner_window_) {
        // Asking ourselves would wait for an answer only this thread could give.
        if (!owned_text_) return std::nullopt;
        return owned_text_->substr(0, max_bytes);
    }

    const auto deadline = Clock::now() + kReadTimeout;
    xcb_delete_property(c_, reader_window_, atoms_.transfer);
    xcb_convert_selection(c_, reader_window_, atoms_.clipboard, atoms_.utf8_string, atoms_.transfer, XCB_CURRENT_TIME);
    Event notify =
        await_event(std::min(deadline, Clock::now() + kTransferStepTimeout), [&](const xcb_generic_event_t& e) {
            if ((e.response_type & 0x7F) != XCB_SELECTION_NOTIFY) return false;
            const auto& n = reinterpret_cast<const xcb_selection_notify_event_t&>(e);
            return n.requestor == reader_window_ && n.selection == atoms_.clipboard;
        });
    if (!notify) {
        replace_reader_window();
        if (!connected()) return fail(connection_lost());
        return fail("the clipboard's owner did not answer");
    }
    // A refusal (no UTF8_STRING, an image or files only) names no property.
    if (reinterpret_cast<const xcb_selection_notify_event_t&>(*notify).property != atoms_.transfer) return std::nullopt;
    return read_converted(max_bytes, deadline);
}

Result<x11::Reply<xcb_get_property_reply_t>> X11Clipboard::get_transfer(xcb_atom_t type, uint32_t units) {
    xcb_generic_error_t* error = nullptr;
    return x11::take_reply(
        c_,
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, reader_window_, atoms_.transfer, type, 0, units), &error),
        error, "GetProperty");
}

Result<std::optional<std::string>> X11Clipboard::read_converted(size_t max_bytes, Clock::time_point deadline) {
    // The first four bytes tell the type, the format and how much follows.
    auto head = get_transfer(XCB_GET_PROPERTY_TYPE_ANY, 1);
    if (!head) return fail(std::move(head.error()));
    const xcb_get_property_reply_t& h = **head;
    if (h.type == atoms_.incr) {
        uint32_t announced = 0;
        if (h.format == 32 && xcb_get_property_value_length(&h) >= 4)
            std::memcpy(&announced, xcb_get_property_value(&h), 4);
        // Deleting the INCR property asks the owner for the first step.
        xcb_delete_property(c_, reader_window_, atoms_.transfer);
        return read_incremental(announced, max_bytes, deadline);
    }
    if (h.type != atoms_.utf8_string || h.format != 8) {
        xcb_delete_property(c_, reader_window_, atoms_.transfer);
        return fail("the clipboard's owner sent something other than UTF8_STRING text");
    }
    const uint64_t size = uint64_t(xcb_get_property_value_length(&h)) + h.bytes_after;
    const uint64_t take = std::min<uint64_t>(size, max_bytes);
    const uint32_t units = static_cast<uint32_t>(std::min<uint64_t>((take + 3) / 4, UINT32_MAX));
    auto body = get_transfer(atoms_.utf8_string, units);
    xcb_delete_property(c_, reader_window_, atoms_.transfer);
    if (!body) return fail(std::move(body.error()));
    const auto got = static_cast<size_t>(std::max(0, xcb_get_property_value_length(body->get())));
    const auto* bytes = static_cast<const char*>(xcb_get_property_value(body->get()));
    return std::string(bytes, std::min<uint64_t>(got, take));
}

Result<std::optional<std::string>> X11Clipboard::read_incremental(uint32_t announced, size_t max_bytes,
                                                                  Clock::time_point deadline) {
    std::string text;
    // The announced size is only the owner's word, and a lower bound at that.
    text.reserve(std::min<uint64_t>(announced, max_bytes));
    while (true) {
        Event step =
            await_event(std::min(deadline, Clock::now() + kTransferStepTimeout), [&](const xcb_generic_event_t& e) {
                if ((e.response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
                const auto& n = reinterpret_cast<const xcb_property_notify_event_t&>(e);
                return n.window == reader_window_ && n.atom == atoms_.transfer && n.state == XCB_PROPERTY_NEW_VALUE;
            });
        if (!step) {
            replace_reader_window();
            if (!connected()) return fail(connection_lost());
            return fail("the clipboard's owner stopped sending its text");
        }
        // One byte beyond the room left shows whether the text goes on past max_bytes.
        const uint64_t room = max_bytes - text.size();
        const uint32_t units = static_cast<uint32_t>(std::min<uint64_t>(room / 4 + 1, UINT32_MAX));
        auto chunk = get_transfer(XCB_GET_PROPERTY_TYPE_ANY, units);
        if (!chunk) return fail(std::move(chunk.error()));
        const xcb_get_property_reply_t& r = **chunk;
        const auto got = static_cast<uint64_t>(std::max(0, xcb_get_property_value_length(&r)));
        if (r.type == XCB_NONE) continue;  // a notification without a property
        if (got == 0 && r.bytes_after == 0) {
            xcb_delete_property(c_, reader_window_, atoms_.transfer);
            return text;
        }
        if (r.type != atoms_.utf8_string || r.format != 8) {
            replace_reader_window();
            return fail("the clipboard's owner sent a step other than UTF8_STRING text");
        }
        const auto* bytes = static_cast<const char*>(xcb_get_property_value(&r));
        if (got + r.bytes_after > room) {
            text.append(bytes, static_cast<size_t>(std::min(got, room)));
            replace_reader_window();
            return text;
        }
        text.append(bytes, static_cast<size_t>(got));
        xcb_delete_property(c_, reader_window_, atoms_.transfer);
    }
}

void X11Clipboard::replace_reader_window() {
    auto fresh = create_hidden_window(c_, display_.screen->root, XCB_EVENT_MASK_PROPERTY_CHANGE);
    if (!fresh) return;
    xcb_destroy_window(c_, reader_window_);
    reader_window_ = *fresh;
}

}  // namespace

Result<std::shared_ptr<Clipboard>> open_desktop_clipboard(const std::string& x_display) {
    return with_context(X11Clipboard::open(x_display), "open the X clipboard");
}

}  // namespace vesko
