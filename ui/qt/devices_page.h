// The devices page's widgets: the LAN list with its refresh button, the recent list and the
// connect panel. Built once per window; the main view sets their texts, states and colours
// at each render and wires their signals to its handlers. The two host lists are rebuilt
// only when their rows change, so a render while typing leaves focus and caret alone.
#pragma once

#include <array>
#include <functional>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include "ui/qt/view_widgets.h"
#include "ui/state/main_view_model.h"

namespace vesko::ui {

// The refresh button: its icon turns into a spinning arc while a round runs.
class RefreshButton : public QPushButton {
public:
    explicit RefreshButton(QWidget* parent = nullptr);
    void set_loading(bool loading);
    bool loading() const { return loading_; }
    void set_icon_color(const QColor& color);

private:
    void draw_icon();
    QTimer spin_;
    int angle_ = 0;
    bool loading_ = false;
    QColor color_;
};

class DevicesPage : public QWidget {
public:
    explicit DevicesPage(QWidget* parent = nullptr);

    // Rebuilds a list when its rows differ from the ones shown; returns whether it did.
    bool set_found_rows(const std::vector<DeviceRowModel>& rows);
    bool set_recent_rows(const std::vector<DeviceRowModel>& rows);
    // Highlights, colours and dots of the rows shown.
    void style_rows(const Theme& theme, std::string_view address_text);

    std::function<void(const DeviceRowModel&)> on_row_click;
    std::function<void(const DeviceRowModel&)> on_forget_click;

    // --- LAN and recent sections
    RefreshButton* refresh = nullptr;
    QFrame* found_card = nullptr;
    QLabel* searching = nullptr;
    QWidget* recent_section = nullptr;
    QFrame* recent_card = nullptr;
    std::vector<DeviceRow*> found;
    std::vector<DeviceRow*> recent;
    std::vector<DeviceRowModel> found_models;
    std::vector<DeviceRowModel> recent_models;

    // --- the connect panel
    QFrame* panel = nullptr;
    QLineEdit* address = nullptr;
    QLineEdit* password = nullptr;
    CheckBox* remember = nullptr;
    QWidget* display_field = nullptr;
    Select* display = nullptr;
    Select* resolution = nullptr;
    ChipRow* fps = nullptr;
    ChipRow* quality = nullptr;
    QWidget* bitrate_field = nullptr;
    QLineEdit* bitrate = nullptr;
    Select* codec = nullptr;
    std::array<QLabel*, 3> hints{};
    DotLine* first_line = nullptr;
    QLabel* status_text = nullptr;
    QLabel* notice = nullptr;
    QPushButton* connect = nullptr;
    QPushButton* disconnect = nullptr;

private:
    QWidget* build_lan_section();
    QWidget* build_recent_section();
    QWidget* build_connect_section();
    QWidget* build_connect_form();
    void add_address_and_password(QWidget* form, QVBoxLayout* form_layout);
    void add_stream_choices(QWidget* form, QVBoxLayout* form_layout);
    QWidget* build_connect_footer();
    void rebuild(QFrame* card, std::vector<DeviceRow*>& rows, const std::vector<DeviceRowModel>& models, bool forget);
};

}  // namespace vesko::ui
