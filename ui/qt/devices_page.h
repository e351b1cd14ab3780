// The devices page's widgets: the LAN list with its refresh button, the recent list and the
// connect panel. Built once per window from the widget kit; the main view sets their texts
// and states at each render and wires their signals to its handlers, and the widgets take
// their colours from the theme in force. The two host lists are rebuilt only when their
// rows change, so a render while typing leaves focus and caret alone.
#pragma once

#include <array>
#include <functional>
#include <vector>

#include <QLineEdit>
#include <QWidget>

#include "ui/qt/widgets/builders.h"
#include "ui/qt/widgets/controls.h"
#include "ui/qt/widgets/painted.h"
#include "ui/state/main_view_model.h"

namespace vesko::ui {

class DevicesPage : public QWidget {
public:
    DevicesPage(ThemeSource theme, QWidget* parent = nullptr);

    // Rebuilds a list when its rows differ from the ones shown; returns whether it did.
    bool set_found_rows(const std::vector<DeviceRowModel>& rows);
    bool set_recent_rows(const std::vector<DeviceRowModel>& rows);
    // Highlights the rows whose address is the one typed.
    void select_rows(std::string_view address_text);

    std::function<void(const DeviceRowModel&)> on_row_click;
    std::function<void(const DeviceRowModel&)> on_forget_click;

    // --- LAN and recent sections
    Button* refresh = nullptr;
    Box* found_card = nullptr;
    QLabel* searching = nullptr;
    QWidget* recent_section = nullptr;
    Box* recent_card = nullptr;
    std::vector<DeviceRow*> found;
    std::vector<DeviceRow*> recent;
    std::vector<DeviceRowModel> found_models;
    std::vector<DeviceRowModel> recent_models;

    // --- the connect panel
    Box* panel = nullptr;
    QLineEdit* address = nullptr;
    QLineEdit* password = nullptr;
    CheckBox* remember = nullptr;
    QWidget* display_field = nullptr;
    Select* display = nullptr;
    Select* resolution = nullptr;
    SegmentedControl* fps = nullptr;
    SegmentedControl* quality = nullptr;
    QWidget* bitrate_field = nullptr;
    QLineEdit* bitrate = nullptr;
    Select* codec = nullptr;
    std::array<QLabel*, 3> hints{};
    StatusLine first_line;
    QLabel* status_text = nullptr;
    QLabel* notice = nullptr;
    Button* connect = nullptr;
    Button* disconnect = nullptr;

private:
    QWidget* build_lan_section();
    QWidget* build_recent_section();
    QWidget* build_connect_section();
    QWidget* build_connect_form();
    void add_address_and_password(QVBoxLayout* form_layout);
    void add_stream_choices(QVBoxLayout* form_layout);
    QWidget* build_connect_footer();
    void rebuild(Box* card, std::vector<DeviceRow*>& rows, const std::vector<DeviceRowModel>& models, bool forget);
    Button* forget_button(size_t index, const std::vector<DeviceRowModel>& models, QWidget* parent);

    ThemeSource theme_;
};

}  // namespace vesko::ui
