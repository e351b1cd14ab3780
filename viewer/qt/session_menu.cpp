#include "viewer/qt/session_menu.h"

#include <QVariant>

#include "core/menu/view_command.h"
#include "viewer/qt/chrome_painter.h"

namespace vesko {

void build_popup_menu(QMenu& menu, const std::vector<MenuItem>& items) {
    for (const MenuItem& entry : items) {
        if (entry.is_separator()) {
            menu.addSeparator();
        } else if (const MenuItem::Submenu* sub = entry.submenu()) {
            QMenu* child = menu.addMenu(qt_text(sub->label));
            build_popup_menu(*child, sub->items);
        } else if (const MenuItem::Item* item = entry.item()) {
            QString text = qt_text(item->label);
            if (item->accel) text += QLatin1Char('\t') + qt_text(*item->accel);
            QAction* action = menu.addAction(text);
            action->setData(QVariant::fromValue(item->command ? menu_command_id(*item->command) : 0u));
            if (item->checked) {
                action->setCheckable(true);
                action->setChecked(true);
            }
            action->setEnabled(item->enabled);
        }
    }
}

uint32_t menu_id_of(const QAction* action) {
    if (action == nullptr) return 0;
    bool ok = false;
    const uint value = action->data().toUInt(&ok);
    return ok ? value : 0;
}

}  // namespace vesko
