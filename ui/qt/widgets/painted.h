// The main window's own painted controls and boxes: switch, status dot, key cap, tag,
// segmented control, button, and the rounded box with its separated rows. Each reads its
// colours from the theme source when it paints, so a theme change shows at the next paint;
// what the view sets is state (selected, active, which colour key), never a colour. The
// ones with a hover look set WA_Hover, so Qt repaints them as the mouse comes and goes.
// GUI thread only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <QAbstractButton>
#include <QColor>
#include <QFrame>
#include <QPixmap>
#include <QTimer>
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

// A filled 7 x 7 circle in a theme colour, its alpha multiplied by alpha_factor (a dimmed dot).
class StatusDot : public QWidget {
    Q_OBJECT
public:
    explicit StatusDot(ThemeSource theme, QWidget* parent = nullptr);
    void set_color(std::string_view key, double alpha_factor = 1.0);
    // The colour it paints in with the theme in force.
    QColor color() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ThemeSource theme_;
    std::string key_ = "foreground";
    double alpha_factor_ = 1.0;
};

// An icon of the asset set drawn in a colour, kept until the colour, size or pixel ratio
// changes: hovers and theme changes redraw it, other paints reuse it.
class TintedIcon {
public:
    explicit TintedIcon(std::string path = {}) : path_(std::move(path)) {}
    void set_path(std::string_view path) { path_ = std::string(path); }
    const std::string& path() const { return path_; }
    const QPixmap& get(const QColor& color, int size, qreal ratio);

private:
    std::string path_;
    QPixmap pixmap_;
    std::string drawn_path_;
    QRgb drawn_color_ = 0;
    int drawn_size_ = 0;
    qreal drawn_ratio_ = 0;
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

// How a segmented control shows its selected option: lifted by a small shadow (a choice
// of its own, such as the appearance) or flat (a row of chips inside a form).
enum class SegmentLook { Raised, Flat };

// A segmented choice: options side by side in a rounded muted container, the selected
// one filled. A click on an option that is not selected emits its index through
// on_choose; the selection itself changes only through set_selected (render). An
// inactive control is dimmed and inert: no pointer, no hover, no click.
class SegmentedControl : public QWidget {
    Q_OBJECT
public:
    // Each option becomes a child whose objectName is id_prefix followed by its index.
    SegmentedControl(ThemeSource theme, const std::vector<std::string_view>& labels, const QString& id_prefix,
                     SegmentLook look = SegmentLook::Raised, QWidget* parent = nullptr);
    // -1 selects nothing.
    void set_selected(int index);
    void set_active(bool active);
    int selected() const { return selected_; }
    bool active() const { return active_; }
    QWidget* option(int index) const;
    int count() const { return static_cast<int>(options_.size()); }
    std::function<void(int)> on_choose;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    friend class SegmentOption;
    void update_options();
    ThemeSource theme_;
    SegmentLook look_;
    std::vector<QWidget*> options_;
    int selected_ = -1;
    bool active_ = true;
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
// label; icon-only when the label is empty. While loading, a turning arc stands in
// for the icon.
class Button : public QAbstractButton {
    Q_OBJECT
public:
    Button(ThemeSource theme, ButtonVariant variant, ButtonSize size, QWidget* parent = nullptr);
    void set_label(const QString& label);
    void set_icon_path(std::string_view path);
    const std::string& icon_path() const { return icon_.path(); }
    void set_loading(bool loading);
    bool loading() const { return loading_; }
    ButtonVariant variant() const { return variant_; }
    ButtonSize button_size() const { return size_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void draw_loading_arc(QPainter& p, const QRectF& where, const QColor& color) const;

    ThemeSource theme_;
    ButtonVariant variant_;
    ButtonSize size_;
    TintedIcon icon_;
    bool loading_ = false;
    QTimer spin_;
    int angle_ = 0;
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
