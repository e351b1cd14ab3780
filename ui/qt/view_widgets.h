// The main window's small painted pieces and the shared row, card and header builders. The
// colours are handed in by the view at each theme apply and render (never looked up once
// and kept), so a theme switch repaints them all.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QAbstractButton>
#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QString>
#include <QWidget>

#include "ui/qt/widgets/builders.h"
#include "ui/qt/widgets/theme_source.h"
#include "ui/state/theme.h"

class QHBoxLayout;
class QVBoxLayout;

namespace vesko::ui {

void set_text(QLabel* label, std::string_view text);

// A dot and a text side by side.
class DotLine : public QWidget {
public:
    DotLine(const QString& object_name, QWidget* parent = nullptr);
    void set(std::string_view text, const QColor& dot);
    QLabel* label() const { return label_; }
    StatusDot* dot() const { return dot_; }

private:
    StatusDot* dot_;
    QLabel* label_;
};

// One sidebar entry: icon and label, selected or hovered background.
class NavButton : public QAbstractButton {
public:
    NavButton(const QString& object_name, std::string_view icon, std::string_view label, QWidget* parent = nullptr);
    struct Colors {
        QColor text, text_hover, text_selected, background_hover, background_selected;
    };
    void set_state(bool selected, const Colors& colors);
    bool selected() const { return selected_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    std::string icon_;
    Colors colors_;
    bool selected_ = false;
    bool hover_ = false;
};

// A segmented row of chips; a click on an unselected chip of an active row reports its index.
class ChipRow : public QFrame {
public:
    ChipRow(const QString& id_prefix, const std::vector<std::string_view>& labels, QWidget* parent = nullptr);
    struct Colors {
        QColor row_background, row_border, chip_selected, text, text_hover, text_selected;
    };
    void set_state(std::optional<size_t> selected, bool active, const Colors& colors);
    std::function<void(size_t)> on_click;
    QAbstractButton* chip(size_t i) const;
    size_t count() const { return chips_.size(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    class Chip;
    std::vector<Chip*> chips_;
    Colors colors_;
    std::optional<size_t> selected_;
    bool active_ = true;
};

// A clickable list entry of the devices page: dot, title with tag, subtitle, and an optional
// trailing button. Selected rows and rows under the mouse get their own background.
class DeviceRow : public QWidget {
public:
    DeviceRow(const QString& object_name, QWidget* parent = nullptr);
    struct Colors {
        QColor selected_background, hover_background;
    };
    void set_state(bool selected, const Colors& colors);
    bool selected() const { return selected_; }
    std::function<void()> on_click;
    QHBoxLayout* row_layout() const { return layout_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

private:
    QHBoxLayout* layout_;
    Colors colors_;
    bool selected_ = false;
    bool hover_ = false;
    bool pressed_ = false;
};

// A select: the toolkit's combo box with a chevron of our own in the given colour.
class Select : public QComboBox {
public:
    explicit Select(const QString& object_name, QWidget* parent = nullptr);
    void set_chevron_color(const QColor& color);

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    QColor chevron_;
};

// A check box whose checked indicator carries a tick in the given colour.
class CheckBox : public QCheckBox {
public:
    CheckBox(const QString& text, const QString& object_name, QWidget* parent = nullptr);
    void set_tick_color(const QColor& color);

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    QColor tick_;
};

// A card: column with border, corner radius and padding; the caller fills body().
QFrame* make_card(const QString& object_name, QWidget* parent);

// A fixed 76 px label before the control.
QWidget* make_labeled_field(std::string_view label, QWidget* control, QWidget* parent, QLabel** label_out = nullptr);

// A small label of muted text (0.875 rem).
QLabel* make_small_label(std::string_view text, const QString& object_name, QWidget* parent);

// The two-line entry of a device row: title (with tag), subtitle.
struct ListRow {
    QWidget* widget = nullptr;
    QLabel* title = nullptr;
    QLabel* tag = nullptr;
    QLabel* subtitle = nullptr;
};
ListRow make_list_row(std::string_view title, std::string_view subtitle, std::string_view tag, bool prominent,
                      QWidget* parent);

}  // namespace vesko::ui
