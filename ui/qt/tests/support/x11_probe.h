// What the UI tests ask of an X display from outside Qt: find a top-level window by title,
// close it politely (WM_DELETE_WINDOW), read its pixels, wait for a tray host.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>
#include <QImage>

namespace vesko::ui::testing {

class XProbe {
public:
    explicit XProbe(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    ~XProbe() { xcb_disconnect(c_); }
    XProbe(const XProbe&) = delete;
    XProbe& operator=(const XProbe&) = delete;

    bool ok() const { return xcb_connection_has_error(c_) == 0; }

    xcb_atom_t atom(const char* name) {
        auto* r =
            xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : 0;
        std::free(r);
        return a;
    }

    std::string title(xcb_window_t w) {
        const xcb_atom_t utf8 = atom("UTF8_STRING");
        const xcb_atom_t net_name = atom("_NET_WM_NAME");
        auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, net_name, utf8, 0, 1024), nullptr);
        std::string out;
        if (r) {
            out.assign(static_cast<const char*>(xcb_get_property_value(r)),
                       static_cast<size_t>(xcb_get_property_value_length(r)));
            std::free(r);
        }
        return out;
    }

    bool viewable(xcb_window_t w) {
        auto* r = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr);
        const bool v = r && r->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(r);
        return v;
    }

    // Mapped children of the root with exactly this title.
    std::vector<xcb_window_t> windows_titled(const std::string& wanted) {
        std::vector<xcb_window_t> out;
        auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
        if (!tree) return out;
        const xcb_window_t* kids = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            if (viewable(kids[i]) && title(kids[i]) == wanted) out.push_back(kids[i]);
        }
        std::free(tree);
        return out;
    }

    // Windows anywhere in the tree (a window manager reparents its clients into frames)
    // whose WM_CLASS class or title is wanted.
    std::vector<xcb_window_t> clients_named(const std::string& wanted) {
        std::vector<xcb_window_t> out;
        std::vector<xcb_window_t> todo = {root_};
        while (!todo.empty()) {
            const xcb_window_t w = todo.back();
            todo.pop_back();
            if (w != root_ && (title(w) == wanted || wm_class(w) == wanted)) out.push_back(w);
            auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr);
            if (!tree) continue;
            const xcb_window_t* kids = xcb_query_tree_children(tree);
            for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) todo.push_back(kids[i]);
            std::free(tree);
        }
        return out;
    }

    // The class half of WM_CLASS.
    std::string wm_class(xcb_window_t w) {
        auto* r =
            xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr);
        std::string out;
        if (r) {
            const std::string both(static_cast<const char*>(xcb_get_property_value(r)),
                                   static_cast<size_t>(xcb_get_property_value_length(r)));
            const size_t nul = both.find('\0');
            if (nul != std::string::npos) out = both.substr(nul + 1);
            while (!out.empty() && out.back() == '\0') out.pop_back();
            std::free(r);
        }
        return out;
    }

    // ICCCM WM_STATE as the window manager set it: 1 normal, 3 iconic; none without one.
    std::optional<uint32_t> wm_state(xcb_window_t w) {
        const xcb_atom_t state = atom("WM_STATE");
        auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, state, state, 0, 2), nullptr);
        std::optional<uint32_t> out;
        if (r && xcb_get_property_value_length(r) >= 4) {
            uint32_t v = 0;
            std::memcpy(&v, xcb_get_property_value(r), 4);
            out = v;
        }
        std::free(r);
        return out;
    }

    struct Geometry {
        int x, y, width, height;
    };
    std::optional<Geometry> geometry(xcb_window_t w) {
        auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr);
        if (!g) return std::nullopt;
        Geometry out{g->x, g->y, g->width, g->height};
        std::free(g);
        auto* t = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, w, root_, 0, 0), nullptr);
        if (t) {
            out.x = t->dst_x;
            out.y = t->dst_y;
            std::free(t);
        }
        return out;
    }

    // What a window manager sends for the close button.
    void close(xcb_window_t w) {
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = w;
        ev.type = atom("WM_PROTOCOLS");
        ev.data.data32[0] = atom("WM_DELETE_WINDOW");
        ev.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(c_, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
        xcb_flush(c_);
    }

    // The root's pixels in a rectangle (24-bit depth, as the test displays run).
    QImage grab(int x, int y, int width, int height) {
        auto* img = xcb_get_image_reply(
            c_,
            xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<int16_t>(x), static_cast<int16_t>(y),
                          static_cast<uint16_t>(width), static_cast<uint16_t>(height), ~0u),
            nullptr);
        if (!img) return {};
        QImage out(xcb_get_image_data(img), width, height, width * 4, QImage::Format_RGB32);
        QImage copy = out.copy();
        std::free(img);
        return copy;
    }

    bool tray_host_running() {
        const xcb_atom_t sel = atom("_NET_SYSTEM_TRAY_S0");
        auto* r = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, sel), nullptr);
        const bool owned = r && r->owner != XCB_NONE;
        std::free(r);
        return owned;
    }

private:
    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
};

inline bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// <build>/ui/qt/screenshots, created.
inline std::filesystem::path screenshot_dir() {
    auto dir = std::filesystem::path(VESKO_EXE).parent_path().parent_path() / "ui" / "qt" / "screenshots";
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace vesko::ui::testing
