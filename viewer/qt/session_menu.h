// The session window's popup menus as QMenus, built from the core's menu model.
#pragma once

#include <cstdint>
#include <vector>

#include <QAction>
#include <QMenu>

#include "core/menu/menu_model.h"

namespace vesko {

// Fills menu from items, submenus recursively: a label with its accelerator text
// after a tab, checked and greyed items as the model says. Every action carries its
// command's menu id as data (0 for an item without a command).
void build_popup_menu(QMenu& menu, const std::vector<MenuItem>& items);

// The menu id an action of build_popup_menu carries; 0 for none.
uint32_t menu_id_of(const QAction* action);

}  // namespace vesko
