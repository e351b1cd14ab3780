// The main window's frame and form controls of the kit: caption buttons, sidebar entries,
// clickable list rows, and the toolkit's select and check box with glyphs of our own. Like
// the painted pieces they read their colours from the theme source when they paint; the
// view sets only their state. GUI thread only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QWidget>

#include "ui/qt/widgets/painted.h"
#include "ui/qt/widgets/theme_source.h"

class QHBoxLayout;

namespace vesko::ui {

enum class Caption { Minimise, Maximise, Restore, Close };

// A caption button of the title bar: its glyph (a bar, a square, two squares, a cross) in
// `foreground`; under the mouse a rounded fill, the danger colour for close.
class CaptionButton : public QAbstractButton {
    Q_OBJECT
public:
    CaptionButton(ThemeSource theme, Caption kind, QWidget* parent = nullptr);
    void set_kind(Caption kind);
    Caption kind() const { return kind_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ThemeSource theme_;
    Caption kind_;
};

// One sidebar entry: icon and label; the selected entry and the one under the mouse have
// their own background.
class NavButton : public QAbstractButton {
    Q_OBJECT
public:
    NavButton(ThemeSource theme, const QString& object_name, std::string_view icon, std::string_view label,
              QWidget* parent = nullptr);
    void set_selected(bool selected);
    bool selected() const { return selected_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ThemeSource theme_;
    TintedIcon icon_;
    bool selected_ = false;
};

// A clickable list entry of the devices page: the caller fills row_layout() with its dot,
// texts and buttons. A selected row and a row under the mouse get their own background.
class DeviceRow : public QWidget {
    Q_OBJECT
public:
    DeviceRow(ThemeSource theme, const QString& object_name, QWidget* parent = nullptr);
    void set_selected(bool selected);
    bool selected() const { return selected_; }
    std::function<void()> on_click;
    QHBoxLayout* row_layout() const { return layout_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    ThemeSource theme_;
    QHBoxLayout* layout_;
    bool selected_ = false;
    bool pressed_ = false;
};

// A select: the toolkit's combo box, coloured by the style sheet, with a chevron of our own
// in `muted.foreground`.
class Select : public QComboBox {
    Q_OBJECT
public:
    Select(ThemeSource theme, const QString& object_name, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ThemeSource theme_;
};

// The toolkit's check box, coloured by the style sheet, whose checked indicator carries a
// tick in `primary.foreground`.
class CheckBox : public QCheckBox {
    Q_OBJECT
public:
    CheckBox(ThemeSource theme, const QString& text, const QString& object_name, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ThemeSource theme_;
};

}  // namespace vesko::ui
