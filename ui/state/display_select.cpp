#include "ui/state/display_select.h"

#include <algorithm>

#include <fmt/format.h>

namespace vesko::ui {

std::string display_item_text(const DisplayInfo& display) {
    return fmt::format("{}  {}×{}{}", display.name, display.width, display.height,
                       display.primary ? "（主显示器）" : "");
}

DisplaySelectPlan plan_display_select(const AppState& app, std::string_view address_text,
                                      const std::vector<uint32_t>& current_ids) {
    DisplaySelectPlan plan;
    plan.chosen_id = app.display_id;
    const DiscoveredDevice* device = nullptr;
    if (const auto target = parse_host_port(address_text)) device = app.find_device(target->first, target->second);
    if (device && !device->displays.empty()) {
        for (const DisplayInfo& d : device->displays) plan.ids.push_back(d.id);
        if (std::find(plan.ids.begin(), plan.ids.end(), app.display_id) == plan.ids.end()) {
            const auto primary = std::find_if(device->displays.begin(), device->displays.end(),
                                              [](const DisplayInfo& d) { return d.primary; });
            plan.chosen_id = primary == device->displays.end() ? 0 : primary->id;
        }
        if (plan.ids != current_ids) {
            std::vector<std::string> items;
            for (const DisplayInfo& d : device->displays) items.push_back(display_item_text(d));
            plan.items = std::move(items);
        }
    } else if (!current_ids.empty()) {
        plan.items = std::vector<std::string>{};
    }
    const auto at = std::find(plan.ids.begin(), plan.ids.end(), plan.chosen_id);
    if (at != plan.ids.end()) plan.selected = static_cast<size_t>(at - plan.ids.begin());
    plan.store_display_id = plan.chosen_id != app.display_id;
    return plan;
}

}  // namespace vesko::ui
