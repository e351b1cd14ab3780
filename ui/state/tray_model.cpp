#include "ui/state/tray_model.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace vesko::ui {

TrayView tray_view(const AppState& state) {
    TrayView view;
    view.hosting_checked = state.host_running;
    view.disconnect_enabled = state.session.has_value() || state.host_peer.has_value();
    if (state.session) {
        view.tooltip = fmt::format("vesko · 正在控制 {}", state.session->host);
    } else if (state.host_peer) {
        view.tooltip = fmt::format("vesko · 被控中 {}", *state.host_peer);
    } else if (state.host_running) {
        view.tooltip = "vesko · 允许被控";
    } else {
        view.tooltip = std::string(kTrayTooltip);
    }
    view.badge = state.host_peer.has_value();
    return view;
}

float rounded_rect_coverage(float px, float py, float x0, float y0, float x1, float y1, float r) {
    int inside = 0;
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
            const float x = px + (static_cast<float>(i) + 0.5f) / 4.0f;
            const float y = py + (static_cast<float>(j) + 0.5f) / 4.0f;
            if (x < x0 || x > x1 || y < y0 || y > y1) continue;
            // For the circles the range is one point, and in floats its two ends may cross
            // by an ulp; max-then-min stays defined where std::clamp would not.
            const float cx = std::min(std::max(x, x0 + r), x1 - r);
            const float cy = std::min(std::max(y, y0 + r), y1 - r);
            const float dx = x - cx;
            const float dy = y - cy;
            if (dx * dx + dy * dy <= r * r) ++inside;
        }
    }
    return static_cast<float>(inside) * 0.0625f;
}

namespace {

struct Shape {
    float x0, y0, x1, y1, r;
};

constexpr Shape kBody{0.0f, 0.0f, 32.0f, 32.0f, 7.04f};
constexpr Shape kScreenOuter{5.76f, 7.04f, 26.24f, 21.12f, 1.92f};
constexpr Shape kScreenInner{7.68f, 8.96f, 24.32f, 19.2f, 0.64f};
constexpr Shape kNeck{14.4f, 21.12f, 17.6f, 24.32f, 0.0f};
constexpr Shape kFoot{10.24f, 23.68f, 21.76f, 25.6f, 0.96f};
constexpr Shape kRim{19.2f, 19.2f, 32.0f, 32.0f, 6.4f};
constexpr Shape kDot{20.8f, 20.8f, 30.4f, 30.4f, 4.8f};

constexpr float kBlue[3] = {56.0f, 132.0f, 255.0f};
constexpr float kGreen[3] = {89.0f, 199.0f, 52.0f};

float cover(const Shape& s, int x, int y) {
    return rounded_rect_coverage(static_cast<float>(x), static_cast<float>(y), s.x0, s.y0, s.x1, s.y1, s.r);
}

uint8_t to_byte(float v) { return static_cast<uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f)); }

}  // namespace

TrayImage tray_icon_rgba(bool badge) {
    TrayImage image{};
    for (int y = 0; y < kTrayIconSize; ++y) {
        for (int x = 0; x < kTrayIconSize; ++x) {
            float a = cover(kBody, x, y);
            const float g = std::min(1.0f, std::max(0.0f, cover(kScreenOuter, x, y) - cover(kScreenInner, x, y)) +
                                               cover(kNeck, x, y) + cover(kFoot, x, y));
            float c[3];
            for (int k = 0; k < 3; ++k) c[k] = (1.0f - g) * kBlue[k] + g * 255.0f;
            if (badge) {
                const float t = cover(kRim, x, y);
                const float d = cover(kDot, x, y);
                for (int k = 0; k < 3; ++k) c[k] = (c[k] * (1.0f - t) + 255.0f * t) * (1.0f - d) + d * kGreen[k];
                a = std::max(a, t);
            }
            const size_t at = (static_cast<size_t>(y) * kTrayIconSize + static_cast<size_t>(x)) * 4;
            image[at] = to_byte(c[0]);
            image[at + 1] = to_byte(c[1]);
            image[at + 2] = to_byte(c[2]);
            image[at + 3] = to_byte(a * 255.0f);
        }
    }
    return image;
}

}  // namespace vesko::ui
