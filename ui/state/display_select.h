// The connect form's display select: which displays of the typed host it lists and which one
// it shows chosen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/state/app_state.h"

namespace vesko::ui {

struct DisplaySelectPlan {
    std::vector<uint32_t> ids;                      // the displays listed, in the host's order
    std::optional<std::vector<std::string>> items;  // new item texts; none when the list is unchanged
    std::optional<size_t> selected;                 // the row of the chosen id; none when no row has it
    uint32_t chosen_id = 0;
    bool store_display_id = false;  // the chosen id differs from AppState's display_id
};

// "{name}  {w}×{h}" with "（主显示器）" after the primary display.
std::string display_item_text(const DisplayInfo& display);

// current_ids: the ids behind the select's present items. The selection always follows the
// chosen id, also when the list is unchanged: a saved host clicked again may bring back
// another display of the same host, and connect uses the chosen id, not the row shown.
DisplaySelectPlan plan_display_select(const AppState& app, std::string_view address_text,
                                      const std::vector<uint32_t>& current_ids);

}  // namespace vesko::ui
