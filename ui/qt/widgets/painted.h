// The main window's own painted controls and boxes: switch, status dot, key cap, tag,
// segmented control, button, and the rounded box with its separated rows. Each reads its
// colours from the theme source when it paints, so a theme change shows at the next paint.
// GUI thread only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <QAbstractButton>
#include <QColor>
#include <QFrame>
#include <QPixmap>
#include <QWidget>

#include "ui/qt/widgets/theme_source.h"

namespace vesko::ui {

// An on/off switch, 36 x 20 logical px. A click flips it and emits clicked(new state);
// render sets the state shown with setChecked, which emits no click.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit ToggleSwitch(ThemeSource theme, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ThemeSource theme_;
};

// A filled 7 x 7 circle in the colour render gives it.
class StatusDot : public QWidget {
    Q_OBJECT
public:
    explicit StatusDot(QWidget* parent = nullptr);
    void set_color(const QColor& color);
    QColor color() const { return color_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_;
};

// A key cap: at least 20 px wide, 20 px high, the key's text in 12 px muted.foreground on
// muted.background with a 1 px border, corner radius 4.
class KeyCap : public QWidget {
    Q_OBJECT
public:
    KeyCap(ThemeSource theme, QString text, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    const QString& text() const { return text_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ThemeSource theme_;
    QString text_;
};

// A pill tag: 11 px muted.foreground text on muted.background, 1 px border, radius 4,
// 0.375 rem padding left and right.
class Tag : public QWidget {
    Q_OBJECT
public:
    Tag(ThemeSource theme, QString text, QWidget* parent = nullptr);
    void set_text(const QString& text);
    const QString& text() const { return text_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ThemeSource theme_;
    QString text_;
};

// A segmented choice: options side by side in a rounded muted container; the selected
// one raised. A click on an option that is not selected emits its index through
// on_choose; the selection itself changes only through set_selected (render).
class SegmentedControl : public QWidget {
    Q_OBJECT
public:
    // Each option becomes a child whose objectName is id_prefix followed by its index.
    SegmentedControl(ThemeSource theme, const std::vector<std::string_view>& labels, const QString& id_prefix,
                     QWidget* parent = nullptr);
    void set_selected(int index);
    int selected() const { return selected_; }
    QWidget* option(int index) const;
    std::function<void(int)> on_choose;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    friend class SegmentOption;
    ThemeSource theme_;
    std::vector<QWidget*> options_;
    int selected_ = -1;
};

enum class ButtonVariant {
    Default,    // bordered, page background: the component set's plain button
    Secondary,  // muted fill: the password buttons
    Primary,    // accent fill: the main action of a form
    Danger,     // danger fill: ends something (a session, a viewer's control)
    Ghost,      // no fill until hovered: icon-only buttons
};
enum class ButtonSize { XSmall, Small, Medium };

// A button with an optional icon (an asset path, drawn in the text colour) before its
// label; icon-only when the label is empty.
class Button : public QAbstractButton {
    Q_OBJECT
public:
    Button(ThemeSource theme, ButtonVariant variant, ButtonSize size, QWidget* parent = nullptr);
    void set_label(const QString& label);
    void set_icon_path(std::string_view path);
    const std::string& icon_path() const { return icon_path_; }
    ButtonVariant variant() const { return variant_; }
    ButtonSize button_size() const { return size_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    ThemeSource theme_;
    // The icon drawn for the last colour and pixel ratio; a hover or a new theme redraws it.
    const QPixmap& icon_for(const QColor& color, int size);

    ButtonVariant variant_;
    ButtonSize size_;
    std::string icon_path_;
    QPixmap icon_;
    std::string icon_drawn_path_;
    QRgb icon_drawn_color_ = 0;
    qreal icon_drawn_ratio_ = 0;
};

// The rounded box of the pages: 1 px border in `border`, radius 8, list.background; no
// padding and no gap, its rows draw their own separators.
class Box : public QFrame {
    Q_OBJECT
public:
    explicit Box(ThemeSource theme, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ThemeSource theme_;
};

// A row inside a Box: every row but the first draws a 1 px line in `border` along its top.
class BoxRow : public QWidget {
    Q_OBJECT
public:
    BoxRow(ThemeSource theme, bool first, QWidget* parent = nullptr);
    bool first() const { return first_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ThemeSource theme_;
    bool first_;
};

}  // namespace vesko::ui
