// Monitors of an X server through RandR 1.5: one entry per active RandR monitor.
#include <optional>
#include <span>

#include <fmt/format.h>
#include <xcb/randr.h>

#include "platform/display_source.h"
#include "platform/edid.h"
#include "platform/linux/drm_adapters.h"
#include "platform/linux/xcb_handle.h"

namespace vesko {

namespace {

constexpr uint32_t kRandrMajor = 1;
constexpr uint32_t kRandrMinor = 5;  // the first version with monitors
// In 32-bit units; more than any EDID with all its extension blocks.
constexpr uint32_t kEdidLongs = 32 * 1024 / 4;

struct RawMonitor {
    xcb_atom_t name = XCB_ATOM_NONE;
    bool primary = false;
    int32_t x = 0, y = 0, width = 0, height = 0;
    std::vector<xcb_randr_output_t> outputs;
};

using Edid = std::vector<uint8_t>;

Status require_randr_monitors(xcb_connection_t* c) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
    if (ext == nullptr || !ext->present) return fail("the X server has no RandR extension");
    xcb_generic_error_t* err = nullptr;
    auto version =
        x11::take_reply(c, xcb_randr_query_version_reply(c, xcb_randr_query_version(c, kRandrMajor, kRandrMinor), &err),
                        err, "RRQueryVersion");
    if (!version) return fail(std::move(version.error()));
    const auto& v = **version;
    if (v.major_version < kRandrMajor || (v.major_version == kRandrMajor && v.minor_version < kRandrMinor)) {
        return fail(fmt::format("the X server has RandR {}.{}; monitors need {}.{}", v.major_version, v.minor_version,
                                kRandrMajor, kRandrMinor));
    }
    return {};
}

Result<std::vector<RawMonitor>> read_monitors(xcb_connection_t* c, xcb_window_t root) {
    xcb_generic_error_t* err = nullptr;
    auto reply =
        x11::take_reply(c, xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, /*get_active=*/1), &err),
                        err, "RRGetMonitors");
    if (!reply) return fail(std::move(reply.error()));
    std::vector<RawMonitor> out;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply->get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t& m = *it.data;
        RawMonitor raw{m.name, m.primary != 0, m.x, m.y, m.width, m.height, {}};
        const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(it.data);
        raw.outputs.assign(outputs, outputs + xcb_randr_monitor_info_outputs_length(it.data));
        out.push_back(std::move(raw));
    }
    return out;
}

// Whether a graphics driver stands behind the screen: drivers register RandR providers,
// virtual servers such as Xvfb register none.
bool has_providers(xcb_connection_t* c, xcb_window_t root) {
    xcb_generic_error_t* err = nullptr;
    auto reply = x11::take_reply(c, xcb_randr_get_providers_reply(c, xcb_randr_get_providers(c, root), &err), err,
                                 "RRGetProviders");
    return reply && (*reply)->num_providers > 0;
}

xcb_atom_t existing_atom(xcb_connection_t* c, std::string_view name) {
    return x11::intern_atom(c, name, /*only_if_exists=*/true).value_or(XCB_ATOM_NONE);
}

// The names of all monitors, requested together so that they cost one round trip.
std::vector<std::optional<std::string>> atom_names(xcb_connection_t* c, std::span<const RawMonitor> monitors) {
    std::vector<xcb_get_atom_name_cookie_t> cookies;
    cookies.reserve(monitors.size());
    for (const auto& m : monitors) cookies.push_back(xcb_get_atom_name(c, m.name));
    std::vector<std::optional<std::string>> names;
    names.reserve(monitors.size());
    for (const auto cookie : cookies) {
        xcb_generic_error_t* err = nullptr;
        auto reply = x11::take_reply(c, xcb_get_atom_name_reply(c, cookie, &err), err, "GetAtomName");
        if (!reply) {
            names.emplace_back();
            continue;
        }
        names.emplace_back(std::string(xcb_get_atom_name_name(reply->get()),
                                       static_cast<size_t>(xcb_get_atom_name_name_length(reply->get()))));
    }
    return names;
}

// The EDID of each monitor's outputs, empty where an output has none (virtual monitors
// have no outputs at all).
std::vector<std::vector<Edid>> output_edids(xcb_connection_t* c, std::span<const RawMonitor> monitors,
                                            xcb_atom_t edid_atom) {
    std::vector<std::vector<Edid>> out(monitors.size());
    if (edid_atom == XCB_ATOM_NONE) return out;
    std::vector<std::vector<xcb_randr_get_output_property_cookie_t>> cookies(monitors.size());
    for (size_t i = 0; i < monitors.size(); ++i) {
        for (const auto output : monitors[i].outputs) {
            cookies[i].push_back(xcb_randr_get_output_property(c, output, edid_atom, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                                               kEdidLongs, /*delete=*/0, /*pending=*/0));
        }
    }
    for (size_t i = 0; i < monitors.size(); ++i) {
        for (const auto cookie : cookies[i]) {
            xcb_generic_error_t* err = nullptr;
            auto reply =
                x11::take_reply(c, xcb_randr_get_output_property_reply(c, cookie, &err), err, "RRGetOutputProperty");
            Edid edid;
            if (reply && (*reply)->format == 8) {
                const uint8_t* data = xcb_randr_get_output_property_data(reply->get());
                edid.assign(data, data + xcb_randr_get_output_property_data_length(reply->get()));
            }
            out[i].push_back(std::move(edid));
        }
    }
    return out;
}

std::string server_vendor(xcb_connection_t* c) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    return std::string(xcb_setup_vendor(setup), static_cast<size_t>(xcb_setup_vendor_length(setup)));
}

}  // namespace

Result<std::vector<MonitorInfo>> list_monitors(const std::string& x_display) {
    auto display = x11::connect(x_display);
    if (!display) return fail(std::move(display.error()));
    xcb_connection_t* c = display->conn.get();
    const xcb_window_t root = display->screen->root;

    if (auto ok = require_randr_monitors(c); !ok) return fail(std::move(ok.error()));
    auto monitors = read_monitors(c, root);
    if (!monitors) return fail(std::move(monitors.error()));
    const auto names = atom_names(c, *monitors);
    const auto edids = output_edids(c, *monitors, existing_atom(c, "EDID"));
    const bool hardware = has_providers(c, root);
    if (const int code = xcb_connection_has_error(c); code != 0) return fail(x11::connection_error(code));

    const auto adapters = scan_drm_adapters();
    std::vector<MonitorInfo> out;
    out.reserve(monitors->size());
    for (size_t i = 0; i < monitors->size(); ++i) {
        if (!names[i]) continue;
        const RawMonitor& m = (*monitors)[i];
        MonitorInfo info;
        info.device_name = *names[i];
        info.left = m.x;
        info.top = m.y;
        info.right = m.x + m.width;
        info.bottom = m.y + m.height;
        info.primary = m.primary;
        std::span<const uint8_t> edid;
        for (const auto& e : edids[i]) {
            if (e.empty()) continue;
            if (edid.empty()) edid = e;
            if (info.friendly_name.empty()) info.friendly_name = edid_monitor_name(e);
        }
        if (const DrmAdapter* a = find_drm_adapter(adapters, edid, hardware)) {
            info.adapter = a->description;
            info.vendor_id = a->vendor_id;
        } else {
            // No kernel graphics device drives this screen (a virtual X server).
            info.adapter = server_vendor(c);
        }
        out.push_back(std::move(info));
    }
    return out;
}

}  // namespace vesko
