// Desktop capture from an X server: MIT-SHM images of a RandR monitor's part of the
// root window, DAMAGE for when it changed, RandR notifications for when it moved,
// resized or went away, and XInput 2 raw motion for pointer-only changes.
//
// One connection (the device) may serve several duplications at once; its events are
// read by whichever duplication polls first and sorted into per-duplication records.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xinput.h>

#include "platform/capture_backend.h"
#include "platform/display_source.h"
#include "platform/linux/xcb_handle.h"

namespace vesko {

namespace {

struct MonitorRect {
    int16_t x = 0, y = 0;
    uint16_t width = 0, height = 0;
    bool operator==(const MonitorRect&) const = default;
};

// The rectangle of the active RandR monitor called name, nothing when there is none.
Result<std::optional<MonitorRect>> find_monitor(xcb_connection_t* c, xcb_window_t root, std::string_view name) {
    xcb_generic_error_t* err = nullptr;
    auto monitors =
        x11::take_reply(c, xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, /*get_active=*/1), &err),
                        err, "RRGetMonitors");
    if (!monitors) return fail(std::move(monitors.error()));
    std::vector<std::pair<MonitorRect, xcb_get_atom_name_cookie_t>> found;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors->get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        const auto& m = *it.data;
        found.emplace_back(MonitorRect{m.x, m.y, m.width, m.height}, xcb_get_atom_name(c, m.name));
    }
    std::optional<MonitorRect> match;
    std::optional<Error> failure;
    for (const auto& [rect, cookie] : found) {
        auto atom = x11::take_reply(c, xcb_get_atom_name_reply(c, cookie, &err), err, "GetAtomName");
        if (!atom) {
            if (!failure) failure = std::move(atom.error());
            continue;
        }
        const std::string_view atom_name(xcb_get_atom_name_name(atom->get()),
                                         static_cast<size_t>(xcb_get_atom_name_name_length(atom->get())));
        if (!match && atom_name == name) match = rect;
    }
    if (failure) return fail(std::move(*failure));
    return match;
}

// The X server stamps events with CLOCK_MONOTONIC in milliseconds, cut to 32 bits.
uint32_t server_clock_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1'000'000);
}

class X11Device;

class X11Duplication final : public CaptureDuplication {
public:
    X11Duplication(std::shared_ptr<X11Device> device, std::string name, MonitorRect rect, xcb_damage_damage_t damage);
    ~X11Duplication() override;

    int32_t output_width() const override { return rect_.width; }
    int32_t output_height() const override { return rect_.height; }
    AcquireResult acquire_next_frame() override;
    Status copy_frame(CaptureImage& image) override;

private:
    Status copy_through_shm(CaptureImage& image);
    Status copy_through_reply(CaptureImage& image);
    Status attach(const CaptureImage& image);
    void detach();
    Status finish_subtract();

    std::shared_ptr<X11Device> device_;
    xcb_connection_t* c_;
    std::string name_;
    MonitorRect rect_;
    xcb_damage_damage_t damage_;
    uint64_t layout_seen_;
    uint64_t pointer_seen_;
    uint64_t errors_seen_;
    std::optional<xcb_void_cookie_t> subtract_;  // the repair of the frame being copied
    bool use_shm_;
    xcb_shm_seg_t segment_ = 0;  // 0: no image attached
    uint64_t segment_image_ = 0;
};

class X11Device final : public CaptureDevice, public std::enable_shared_from_this<X11Device> {
public:
    static Result<std::shared_ptr<X11Device>> create(const std::string& display);

    bool removed() override { return xcb_connection_has_error(c()) != 0; }
    Result<std::unique_ptr<CaptureDuplication>> duplicate_output(std::string_view device_name) override;

    xcb_connection_t* c() const { return display_.conn.get(); }
    xcb_window_t root() const { return display_.screen->root; }
    bool shm_fd_passing() const { return shm_fd_passing_; }

    struct Changes {
        bool damaged = false;
        std::optional<uint32_t> damage_time;  // server milliseconds; none for the initial full damage
        uint64_t layout = 0;
        uint64_t pointer = 0;
        uint64_t errors = 0;
        std::string last_error;
    };
    // Reads every queued event, then takes the damage recorded for damage (clearing it)
    // and reports the running counts of the other events.
    Changes poll(xcb_damage_damage_t damage);
    Changes counts();
    void watch(xcb_damage_damage_t damage);
    void forget(xcb_damage_damage_t damage);

private:
    explicit X11Device(x11::Display display) : display_(std::move(display)) {}
    Status init();
    // The extensions capture cannot do without, with the versions they are used at.
    Status require_damage_and_randr();
    // Monitors moving, resizing or going away.
    Status select_layout_events();
    void probe_shm_fd_passing();
    void select_pointer_motion();
    void pump_locked();

    x11::Display display_;
    uint8_t damage_event_ = 0;
    uint8_t randr_event_ = 0;
    std::optional<uint8_t> xinput_opcode_;
    bool shm_fd_passing_ = false;

    struct Damage {
        bool damaged = true;  // a new duplication starts with its whole area damaged
        std::optional<uint32_t> time;
    };
    // Guards the records below; held for one pass over the event queue or one look.
    std::mutex events_mutex_;
    std::unordered_map<xcb_damage_damage_t, Damage> damages_;
    uint64_t layout_changes_ = 0;
    uint64_t pointer_moves_ = 0;
    uint64_t errors_ = 0;
    std::string last_error_;
};

Result<std::shared_ptr<X11Device>> X11Device::create(const std::string& display) {
    auto connected = x11::connect(display);
    if (!connected) return fail(std::move(connected.error()).context("xcb_connect"));
    std::shared_ptr<X11Device> device(new X11Device(std::move(*connected)));
    if (auto ok = device->init(); !ok) return fail(std::move(ok.error()));
    return device;
}

Status X11Device::init() {
    xcb_connection_t* c = this->c();
    xcb_prefetch_extension_data(c, &xcb_damage_id);
    xcb_prefetch_extension_data(c, &xcb_randr_id);
    xcb_prefetch_extension_data(c, &xcb_shm_id);
    xcb_prefetch_extension_data(c, &xcb_input_id);
    if (auto ok = require_damage_and_randr(); !ok) return ok;
    if (auto ok = select_layout_events(); !ok) return ok;
    probe_shm_fd_passing();
    select_pointer_motion();
    if (const int code = xcb_connection_has_error(c); code != 0) return fail(x11::connection_error(code));
    return {};
}

Status X11Device::require_damage_and_randr() {
    xcb_connection_t* c = this->c();
    const auto* damage = xcb_get_extension_data(c, &xcb_damage_id);
    if (damage == nullptr || !damage->present) return fail("the X server has no DAMAGE extension");
    damage_event_ = damage->first_event;
    const auto* randr = xcb_get_extension_data(c, &xcb_randr_id);
    if (randr == nullptr || !randr->present) return fail("the X server has no RandR extension");
    randr_event_ = randr->first_event;

    xcb_generic_error_t* err = nullptr;
    // The DAMAGE protocol is unusable until the client has told its version.
    auto damage_version = x11::take_reply(c, xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), &err),
                                          err, "DamageQueryVersion");
    if (!damage_version) return fail(std::move(damage_version.error()));
    auto randr_version = x11::take_reply(c, xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), &err),
                                         err, "RRQueryVersion");
    if (!randr_version) return fail(std::move(randr_version.error()));
    const auto& rv = **randr_version;
    if (rv.major_version < 1 || (rv.major_version == 1 && rv.minor_version < 5)) {
        return fail(fmt::format("the X server has RandR {}.{}; monitors need 1.5", rv.major_version, rv.minor_version));
    }
    return {};
}

Status X11Device::select_layout_events() {
    xcb_connection_t* c = this->c();
    if (auto ok = x11::check_request(
            c,
            xcb_randr_select_input_checked(c, root(),
                                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE),
            "RRSelectInput");
        !ok) {
        return ok;
    }
    // Monitors defined by clients (RRSetMonitor) change without a RandR notification;
    // the server then only reconfigures the root window.
    const uint32_t root_events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    return x11::check_request(c, xcb_change_window_attributes_checked(c, root(), XCB_CW_EVENT_MASK, &root_events),
                              "ChangeWindowAttributes");
}

// Images travel through shared memory when the server takes a memory file (SHM 1.2);
// otherwise in the replies themselves.
void X11Device::probe_shm_fd_passing() {
    xcb_connection_t* c = this->c();
    const auto* shm = xcb_get_extension_data(c, &xcb_shm_id);
    if (shm == nullptr || !shm->present) return;
    xcb_generic_error_t* err = nullptr;
    auto v = x11::take_reply(c, xcb_shm_query_version_reply(c, xcb_shm_query_version(c), &err), err, "ShmQueryVersion");
    shm_fd_passing_ = v && ((*v)->major_version > 1 || (*v)->minor_version >= 2);
}

// Pointer motion is only for telling pointer-only changes apart, so a server
// without XInput 2 just never reports them.
void X11Device::select_pointer_motion() {
    xcb_connection_t* c = this->c();
    const auto* xinput = xcb_get_extension_data(c, &xcb_input_id);
    if (xinput == nullptr || !xinput->present) return;
    xcb_generic_error_t* err = nullptr;
    auto v = x11::take_reply(c, xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), &err), err,
                             "XIQueryVersion");
    if (!v || (*v)->major_version < 2) return;
    struct {
        xcb_input_event_mask_t head;
        uint32_t mask;
    } select{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
    if (x11::check_request(c, xcb_input_xi_select_events_checked(c, root(), 1, &select.head), "XISelectEvents")) {
        xinput_opcode_ = xinput->major_opcode;
    }
}

void X11Device::pump_locked() {
    while (xcb_generic_event_t* raw = xcb_poll_for_event(c())) {
        x11::Reply<xcb_generic_event_t> event(raw);
        const uint8_t type = event->response_type & 0x7f;
        if (type == 0) {
            // Every request of this backend is checked, so an error here comes from a
            // request whose error nobody claimed; it still means the state is unknown.
            ++errors_;
            last_error_ = x11::request_error(*reinterpret_cast<const xcb_generic_error_t*>(event.get())).message();
        } else if (type == damage_event_ + XCB_DAMAGE_NOTIFY) {
            const auto& notify = *reinterpret_cast<const xcb_damage_notify_event_t*>(event.get());
            if (auto it = damages_.find(notify.damage); it != damages_.end() && !it->second.damaged) {
                it->second.damaged = true;
                it->second.time = notify.timestamp;
            }
        } else if (type == randr_event_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == randr_event_ + XCB_RANDR_NOTIFY ||
                   type == XCB_CONFIGURE_NOTIFY) {
            ++layout_changes_;
        } else if (type == XCB_GE_GENERIC && xinput_opcode_) {
            const auto& ge = *reinterpret_cast<const xcb_ge_generic_event_t*>(event.get());
            if (ge.extension == *xinput_opcode_ && ge.event_type == XCB_INPUT_RAW_MOTION) ++pointer_moves_;
        }
    }
}

X11Device::Changes X11Device::poll(xcb_damage_damage_t damage) {
    std::lock_guard lock(events_mutex_);
    pump_locked();
    Changes changes{false, std::nullopt, layout_changes_, pointer_moves_, errors_, last_error_};
    if (auto it = damages_.find(damage); it != damages_.end() && it->second.damaged) {
        changes.damaged = true;
        changes.damage_time = it->second.time;
        it->second = Damage{false, std::nullopt};
    }
    return changes;
}

X11Device::Changes X11Device::counts() {
    std::lock_guard lock(events_mutex_);
    pump_locked();
    return Changes{false, std::nullopt, layout_changes_, pointer_moves_, errors_, last_error_};
}

void X11Device::watch(xcb_damage_damage_t damage) {
    std::lock_guard lock(events_mutex_);
    damages_[damage] = Damage{};
}

void X11Device::forget(xcb_damage_damage_t damage) {
    std::lock_guard lock(events_mutex_);
    damages_.erase(damage);
}

Result<std::unique_ptr<CaptureDuplication>> X11Device::duplicate_output(std::string_view device_name) {
    xcb_connection_t* c = this->c();
    if (const int code = xcb_connection_has_error(c); code != 0) return fail(x11::connection_error(code));

    // The image is copied as it lies in memory: 32-bit little-endian pixels with blue in
    // the lowest byte, which is what every 24-bit TrueColor server of a PC uses.
    const xcb_setup_t* setup = xcb_get_setup(c);
    uint8_t bits_per_pixel = 0;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
        if (it.data->depth == display_.screen->root_depth) bits_per_pixel = it.data->bits_per_pixel;
    }
    const xcb_visualtype_t* visual = nullptr;
    for (auto d = xcb_screen_allowed_depths_iterator(display_.screen); d.rem > 0 && !visual; xcb_depth_next(&d)) {
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
            if (v.data->visual_id == display_.screen->root_visual) visual = v.data;
        }
    }
    if (bits_per_pixel != 32 || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || visual == nullptr ||
        visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 || visual->blue_mask != 0xff) {
        return fail(fmt::format("unsupported root window format: depth {}, {} bits a pixel",
                                display_.screen->root_depth, bits_per_pixel));
    }

    auto rect = find_monitor(c, root(), device_name);
    if (!rect) return fail(std::move(rect.error()));
    if (!*rect) return fail(fmt::format("no monitor {}", device_name));
    if ((*rect)->width == 0 || (*rect)->height == 0) return fail(fmt::format("monitor {} has no area", device_name));

    const xcb_damage_damage_t damage = xcb_generate_id(c);
    // Registered before the request, so no notification of it can go unclaimed.
    watch(damage);
    if (auto ok = x11::check_request(c, xcb_damage_create_checked(c, damage, root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY),
                                     "DamageCreate");
        !ok) {
        forget(damage);
        return fail(std::move(ok.error()));
    }
    return std::make_unique<X11Duplication>(shared_from_this(), std::string(device_name), **rect, damage);
}

X11Duplication::X11Duplication(std::shared_ptr<X11Device> device, std::string name, MonitorRect rect,
                               xcb_damage_damage_t damage)
    : device_(std::move(device)),
      c_(device_->c()),
      name_(std::move(name)),
      rect_(rect),
      damage_(damage),
      use_shm_(device_->shm_fd_passing()) {
    const auto counts = device_->counts();
    layout_seen_ = counts.layout;
    pointer_seen_ = counts.pointer;
    errors_seen_ = counts.errors;
}

X11Duplication::~X11Duplication() {
    // Nobody waits for these answers; discarding them keeps a late error out of the
    // event queue that other duplications of the connection read.
    if (subtract_) xcb_discard_reply(c_, subtract_->sequence);
    detach();
    xcb_discard_reply(c_, xcb_damage_destroy_checked(c_, damage_).sequence);
    xcb_flush(c_);
    device_->forget(damage_);
}

AcquireResult X11Duplication::acquire_next_frame() {
    if (const int code = xcb_connection_has_error(c_); code != 0) return CaptureLost{x11::connection_error(code)};
    if (subtract_) {
        // A frame reported earlier was never copied; settle its repair first.
        if (auto ok = finish_subtract(); !ok) return CaptureLost{std::move(ok.error())};
    }
    auto changes = device_->poll(damage_);
    if (changes.errors != errors_seen_) {
        errors_seen_ = changes.errors;
        return CaptureLost{Error(changes.last_error)};
    }
    if (changes.layout != layout_seen_) {
        layout_seen_ = changes.layout;
        auto now = find_monitor(c_, device_->root(), name_);
        if (!now) return CaptureLost{std::move(now.error())};
        if (!*now) return CaptureLost{Error(fmt::format("monitor {} is gone", name_))};
        if (**now != rect_) {
            return CaptureLost{Error(fmt::format("monitor {} changed to {}x{}+{}+{}", name_, (*now)->width,
                                                 (*now)->height, (*now)->x, (*now)->y))};
        }
    }
    if (changes.damaged) {
        // Repaired before the image is read, so any change after this point is reported anew.
        subtract_ = xcb_damage_subtract_checked(c_, damage_, XCB_NONE, XCB_NONE);
        uint64_t age_us = 0;
        if (changes.damage_time) {
            const auto age_ms = static_cast<int32_t>(server_clock_ms() - *changes.damage_time);
            age_us = age_ms > 0 ? static_cast<uint64_t>(age_ms) * 1000 : 0;
        }
        return AcquiredFrame{rect_.width, rect_.height, age_us};
    }
    if (changes.pointer != pointer_seen_) {
        pointer_seen_ = changes.pointer;
        return PointerOnly{};
    }
    return AcquireTimeout{};
}

Status X11Duplication::finish_subtract() {
    const xcb_void_cookie_t cookie = *subtract_;
    subtract_.reset();
    return x11::check_request(c_, cookie, "DamageSubtract");
}

Status X11Duplication::copy_frame(CaptureImage& image) {
    if (image.width() != rect_.width || image.height() != rect_.height) {
        return fail(
            fmt::format("copy {}x{} into a {}x{} image", rect_.width, rect_.height, image.width(), image.height()));
    }
    Status copied = use_shm_ ? copy_through_shm(image) : copy_through_reply(image);
    // The image request was answered after the repair, so this costs no round trip.
    if (subtract_) {
        if (auto ok = finish_subtract(); !ok && copied) copied = std::move(ok);
    }
    return copied;
}

Status X11Duplication::attach(const CaptureImage& image) {
    detach();
    // xcb closes a descriptor it sends, so it gets its own.
    const int fd = ::dup(image.fd());
    if (fd < 0) return fail_os("dup");
    const xcb_shm_seg_t segment = xcb_generate_id(c_);
    if (auto ok = x11::check_request(c_, xcb_shm_attach_fd_checked(c_, segment, fd, /*read_only=*/0), "ShmAttachFd");
        !ok) {
        return ok;
    }
    segment_ = segment;
    segment_image_ = image.serial();
    return {};
}

void X11Duplication::detach() {
    if (segment_ == 0) return;
    xcb_discard_reply(c_, xcb_shm_detach_checked(c_, segment_).sequence);
    segment_ = 0;
    segment_image_ = 0;
}

Status X11Duplication::copy_through_shm(CaptureImage& image) {
    if (segment_ == 0 || segment_image_ != image.serial()) {
        if (auto ok = attach(image); !ok) {
            // A server that cannot map the memory file (another machine, a sandbox) can
            // still send the pixels in its replies.
            if (xcb_connection_has_error(c_) != 0) return ok;
            use_shm_ = false;
            return copy_through_reply(image);
        }
    }
    xcb_generic_error_t* err = nullptr;
    auto reply = x11::take_reply(
        c_,
        xcb_shm_get_image_reply(c_,
                                xcb_shm_get_image(c_, device_->root(), rect_.x, rect_.y, rect_.width, rect_.height, ~0u,
                                                  XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
                                &err),
        err, "ShmGetImage");
    if (!reply) return fail(std::move(reply.error()));
    return {};
}

Status X11Duplication::copy_through_reply(CaptureImage& image) {
    xcb_generic_error_t* err = nullptr;
    auto reply = x11::take_reply(c_,
                                 xcb_get_image_reply(c_,
                                                     xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, device_->root(),
                                                                   rect_.x, rect_.y, rect_.width, rect_.height, ~0u),
                                                     &err),
                                 err, "GetImage");
    if (!reply) return fail(std::move(reply.error()));
    const auto length = static_cast<uint64_t>(xcb_get_image_data_length(reply->get()));
    if (length < image.size_bytes()) {
        return fail(fmt::format("GetImage: {} bytes for a {}x{} image", length, image.width(), image.height()));
    }
    std::memcpy(image.pixels(), xcb_get_image_data(reply->get()), image.size_bytes());
    return {};
}

class X11CaptureBackend final : public CaptureBackend {
public:
    explicit X11CaptureBackend(std::string display) : display_(std::move(display)) {}

    Result<CaptureOutput> find_output(std::string_view device_name) override {
        auto monitors = list_monitors(display_);
        if (!monitors) return fail(std::move(monitors.error()));
        for (const auto& m : *monitors) {
            if (m.device_name != device_name) continue;
            return CaptureOutput{m.device_name, display_, m.adapter, m.vendor_id, m.right - m.left, m.bottom - m.top};
        }
        return fail(fmt::format("no monitor {}", device_name));
    }

    Result<std::shared_ptr<CaptureDevice>> create_device(std::string_view adapter_key) override {
        auto device = X11Device::create(std::string(adapter_key));
        if (!device) return fail(std::move(device.error()));
        return std::shared_ptr<CaptureDevice>(std::move(*device));
    }

private:
    std::string display_;
};

}  // namespace

std::unique_ptr<CaptureBackend> make_x11_capture_backend(std::string display_name) {
    if (display_name.empty()) {
        if (const char* env = std::getenv("DISPLAY")) display_name = env;
    }
    return std::make_unique<X11CaptureBackend>(std::move(display_name));
}

}  // namespace vesko
