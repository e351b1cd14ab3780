#include "ui/qt/appearance_choice.h"

namespace vesko::ui {

void set_appearance(const AppHandle& app, ThemeApplier& theme, Appearance value) {
    app->update([value](AppState& s, AppContext& cx) {
        s.config.ui.appearance = value;
        s.save();
        cx.notify();
    });
    theme.apply(value);
}

}  // namespace vesko::ui
