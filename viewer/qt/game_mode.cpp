#include "viewer/qt/game_mode.h"

#include <cmath>
#include <cstdlib>

#include <QWindow>

#include <xcb/xinput.h>

#include "platform/qt/qt_x11_connection.h"

namespace vesko {

namespace {

// Qt's popup menus end the confinement when they close; it is taken again this often.
constexpr int kRegrabIntervalMs = 250;

template <class T>
struct Freed {
    T* p = nullptr;
    ~Freed() { std::free(p); }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

double fp3232(const xcb_input_fp3232_t& v) { return v.integral + static_cast<double>(v.frac) / 4294967296.0; }

}  // namespace

GameMode::GameMode(QWindow& video, std::function<void(const RawMotion&)> on_raw, std::function<bool()> may_confine)
    : video_(video), on_raw_(std::move(on_raw)), may_confine_(std::move(may_confine)) {
    regrab_.setInterval(kRegrabIntervalMs);
    connect(&regrab_, &QTimer::timeout, this, [this] { confine(); });
}

GameMode::~GameMode() { set_on(false); }

void GameMode::set_on(bool on) {
    if (on == on_) return;
    on_ = on;
    if (on) {
        open_raw();
        confine();
        regrab_.start();
    } else {
        regrab_.stop();
        release();
        close_raw();
    }
}

void GameMode::confine() {
    if (!on_) return;
    // While it may not hold the pointer the owner lets it go (or a menu holds it).
    xcb_connection_t* c = qt_x11_connection();
    if (c == nullptr || !may_confine_()) return;
    // Owner events: the video window keeps its own button and motion events.
    const uint16_t mask = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION |
                          XCB_EVENT_MASK_ENTER_WINDOW | XCB_EVENT_MASK_LEAVE_WINDOW;
    const auto window = static_cast<xcb_window_t>(video_.winId());
    Freed<xcb_grab_pointer_reply_t> reply{
        xcb_grab_pointer_reply(c,
                               xcb_grab_pointer(c, 1, window, mask, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, window,
                                                XCB_NONE, XCB_CURRENT_TIME),
                               nullptr)};
    confined_ = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
}

void GameMode::release() {
    if (!confined_) return;
    confined_ = false;
    if (xcb_connection_t* c = qt_x11_connection()) {
        xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
        xcb_flush(c);
    }
}

bool GameMode::open_raw() {
    if (raw_ != nullptr) return true;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c) != 0) {
        xcb_disconnect(c);
        return false;
    }
    const xcb_query_extension_reply_t* xi = xcb_get_extension_data(c, &xcb_input_id);
    Freed<xcb_input_xi_query_version_reply_t> version{
        xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr)};
    if (xi == nullptr || xi->present == 0 || !version || version->major_version < 2) {
        xcb_disconnect(c);
        return false;
    }
    struct {
        xcb_input_event_mask_t head;
        uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_input_xi_select_events(c, root, 1, &mask.head);
    xcb_flush(c);
    raw_ = c;
    xi_opcode_ = xi->major_opcode;
    rest_x_ = rest_y_ = 0;
    notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(c), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { read_raw(); });
    return true;
}

void GameMode::close_raw() {
    notifier_.reset();
    if (raw_ != nullptr) xcb_disconnect(raw_);
    raw_ = nullptr;
    absolute_.clear();
}

void GameMode::read_raw() {
    while (raw_ != nullptr) {
        Freed<xcb_generic_event_t> event{xcb_poll_for_event(raw_)};
        if (!event) break;
        if ((event->response_type & 0x7F) != XCB_GE_GENERIC) continue;
        const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event.p);
        if (ge->extension != xi_opcode_ || ge->event_type != XCB_INPUT_RAW_MOTION) continue;
        const auto* raw = reinterpret_cast<const xcb_input_raw_motion_event_t*>(event.p);
        const uint32_t* valuators = xcb_input_raw_button_press_valuator_mask(raw);
        const xcb_input_fp3232_t* values = xcb_input_raw_button_press_axisvalues_raw(raw);
        const int words = raw->valuators_len;
        double d[2] = {0, 0};
        int index = 0;
        for (int bit = 0; bit < words * 32; ++bit) {
            if ((valuators[bit / 32] & (1u << (bit % 32))) == 0) continue;
            if (bit < 2) d[bit] = fp3232(values[index]);
            ++index;
        }
        RawMotion motion;
        motion.absolute = absolute_device(raw->sourceid);
        if (!motion.absolute) {
            rest_x_ += d[0];
            rest_y_ += d[1];
            motion.dx = static_cast<int32_t>(std::trunc(rest_x_));
            motion.dy = static_cast<int32_t>(std::trunc(rest_y_));
            rest_x_ -= motion.dx;
            rest_y_ -= motion.dy;
        }
        if (on_ && on_raw_) on_raw_(motion);
    }
    if (raw_ != nullptr && xcb_connection_has_error(raw_) != 0) close_raw();
}

bool GameMode::absolute_device(uint16_t device) {
    if (auto known = absolute_.find(device); known != absolute_.end()) return known->second;
    bool absolute = false;
    Freed<xcb_input_xi_query_device_reply_t> reply{
        xcb_input_xi_query_device_reply(raw_, xcb_input_xi_query_device(raw_, device), nullptr)};
    if (reply) {
        for (auto info = xcb_input_xi_query_device_infos_iterator(reply.p); info.rem > 0;
             xcb_input_xi_device_info_next(&info)) {
            for (auto cls = xcb_input_xi_device_info_classes_iterator(info.data); cls.rem > 0;
                 xcb_input_device_class_next(&cls)) {
                if (cls.data->type != XCB_INPUT_DEVICE_CLASS_TYPE_VALUATOR) continue;
                const auto* valuator = reinterpret_cast<const xcb_input_valuator_class_t*>(cls.data);
                if (valuator->number == 0) absolute = valuator->mode == XCB_INPUT_VALUATOR_MODE_ABSOLUTE;
            }
        }
    }
    absolute_[device] = absolute;
    return absolute;
}

}  // namespace vesko
