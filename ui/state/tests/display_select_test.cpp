#include "ui/state/display_select.h"

#include <gtest/gtest.h>

#include "ui/state/tests/support/app_fakes.h"

namespace vesko::ui {
namespace {

using testing::AppFixture;
using testing::apply_event;
using testing::device;
using testing::display;

constexpr uint32_t kHostIp = 0xC0A80114;  // 192.168.1.20

DisplayInfo named(DisplayInfo d, std::string name) {
    d.name = std::move(name);
    return d;
}

TEST(DisplaySelect, PlanForTheTypedHost) {
    AppFixture fx;
    AppHandle app = fx.make();
    apply_event(
        app,
        event::Devices{{device(kHostIp, 47800,
                               {named(display(3, 2560, 1440, false), "DELL"), named(display(5, 3840, 2160, true), "LG"),
                                named(display(7, 1920, 1080, false), "内置")})}});
    const std::vector<std::string> items = {"DELL  2560×1440", "LG  3840×2160（主显示器）", "内置  1920×1080"};
    const std::vector<uint32_t> ids = {3, 5, 7};
    struct Row {
        const char* name;
        const char* address;
        uint32_t display_id;
        std::vector<uint32_t> current;
        bool new_items;
        std::optional<size_t> selected;
        uint32_t chosen;
        bool store;
    };
    const std::vector<Row> rows = {
        {"first fill, stored id listed", "192.168.1.20", 7, {}, true, 2, 7, false},
        {"stored id not listed: the primary", "192.168.1.20", 9, {}, true, 1, 5, true},
        // Same ids, another stored id: the items stay, the selection moves with the id.
        {"unchanged list follows the id", "192.168.1.20", 3, ids, false, 0, 3, false},
        {"unchanged list, unknown id", "192.168.1.20", 9, ids, false, 1, 5, true},
        {"host not discovered clears the rows", "192.168.1.21", 7, ids, true, std::nullopt, 7, false},
        {"no address, nothing listed", "", 7, {}, false, std::nullopt, 7, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        app->update([&](AppState& s, AppContext&) { s.display_id = row.display_id; });
        const DisplaySelectPlan plan = plan_display_select(app->read(), row.address, row.current);
        EXPECT_EQ(plan.items.has_value(), row.new_items);
        if (plan.items) {
            EXPECT_EQ(*plan.items, plan.ids.empty() ? std::vector<std::string>{} : items);
        }
        EXPECT_EQ(plan.selected, row.selected);
        EXPECT_EQ(plan.chosen_id, row.chosen);
        EXPECT_EQ(plan.store_display_id, row.store);
    }
}

TEST(DisplaySelect, NoPrimaryChoosesZero) {
    AppFixture fx;
    AppHandle app = fx.make();
    apply_event(app, event::Devices{{device(kHostIp, 47900, {display(3, 2560, 1440, false)})}});
    app->update([](AppState& s, AppContext&) { s.display_id = 8; });
    const DisplaySelectPlan plan = plan_display_select(app->read(), "192.168.1.20:47900", {});
    EXPECT_EQ(plan.ids, (std::vector<uint32_t>{3}));
    EXPECT_EQ(plan.chosen_id, 0u);
    EXPECT_FALSE(plan.selected);
    EXPECT_TRUE(plan.store_display_id);
}

}  // namespace
}  // namespace vesko::ui
