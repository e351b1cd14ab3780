// The pages' common pieces: page and section headers, section labels, rows with a switch
// or a labelled value, status lines, and the style sheet that colours their texts. Texts
// take their colour from a "tone" property that the page style sheet maps to theme keys,
// so a page restyles by setting one sheet built from the theme in force.
// GUI thread only.
#pragma once

#include <string_view>

#include <QBoxLayout>
#include <QLabel>
#include <QString>
#include <QWidget>

#include "ui/qt/widgets/painted.h"
#include "ui/qt/widgets/theme_source.h"

namespace vesko::ui {

inline QString qstr(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The text colours a label can take: inherited foreground, muted, danger, success, and
// muted at 75 % (the small note beside a section label).
enum class Tone { Default, Muted, Danger, Success, Faint };

// A label in the application's font at px with weight, coloured by tone; not wrapped.
QLabel* make_label(const QString& text, double px, Tone tone = Tone::Default, int weight = 400,
                   QWidget* parent = nullptr);
void set_tone(QLabel* label, Tone tone);

// The sheet a page sets on itself: transparent backgrounds (the boxes paint their own),
// and the text colour of each tone in the theme given.
QString page_style_sheet(const Theme& theme);

// Sets sheet on widget only when it differs from what it has (a new sheet repolishes the
// whole subtree).
void apply_style_sheet(QWidget* widget, const QString& sheet);

// A column or row with no margins and the given gap.
QVBoxLayout* column(QWidget* owner, int gap);
QHBoxLayout* row(QWidget* owner, int gap);

// The page or section header: title (1.125 rem, 600) over subtitle (0.875 rem, muted),
// bottom-aligned with an optional trailing element at the right.
QWidget* section_header(std::string_view title, std::string_view subtitle, QWidget* trailing = nullptr);

// A section label: 0.875 rem, weight 500, muted, 0.25 rem padding left and right.
QLabel* section_label(std::string_view text);

// A row of a box with a switch (or any control) at its right: title and optional
// description at the left, the control in a fixed wrapper.
struct SwitchRow {
    BoxRow* row = nullptr;
    QLabel* title = nullptr;
    QLabel* description = nullptr;  // null without one
};
SwitchRow switch_row(const ThemeSource& theme, std::string_view title, std::string_view description, QWidget* control,
                     bool first);

// A row of a box with a 76 px muted label and a value element.
BoxRow* info_row(const ThemeSource& theme, std::string_view label, QWidget* value, bool first);

// A dot and a text, 0.375 rem apart.
struct StatusLine {
    QWidget* widget = nullptr;
    StatusDot* dot = nullptr;
    QLabel* text = nullptr;
};
StatusLine status_line(double text_px);

// The box of the pages with its rows stacked without gap inside its 1 px border.
Box* make_box(const ThemeSource& theme);
void add_box_row(Box* box, QWidget* row);

}  // namespace vesko::ui
