// The pages' common pieces: page and section headers, section labels, cards and boxes,
// rows with a switch, a labelled value or a labelled control, list entries, status lines,
// and the style sheet that colours their texts. Texts take their colour from a "tone"
// property that the style sheet maps to theme keys, so a page restyles by setting one
// sheet built from the theme in force.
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

// Sets a label's text only when it differs: a render runs at every keystroke.
void set_text(QLabel* label, std::string_view text);

// The text colours a label can take: inherited foreground, muted, danger, success,
// warning, and muted at 75 % (the small note beside a section label).
enum class Tone { Default, Muted, Danger, Success, Warning, Faint };

// A label in the application's font at px with weight, coloured by tone; not wrapped.
QLabel* make_label(const QString& text, double px, Tone tone = Tone::Default, int weight = 400,
                   QWidget* parent = nullptr);
void set_tone(QLabel* label, Tone tone);

// The sheet a page sets on itself: transparent backgrounds (the boxes paint their own),
// and the text colour of each tone in the theme given. The main window's sheet starts
// with it.
QString page_style_sheet(const Theme& theme);

// Sets sheet on widget only when it differs from what it has (a new sheet repolishes the
// whole subtree).
void apply_style_sheet(QWidget* widget, const QString& sheet);

// A page of the main window. It keeps its own sheet (page_style_sheet) in step with the
// theme in force: the application's sheet is replaced with every theme change, also when
// no render follows (the desktop switched light and dark), and the page follows at once.
class ThemedPage : public QWidget {
public:
    ThemedPage(ThemeSource theme, QWidget* parent);
    void restyle();

protected:
    void changeEvent(QEvent* event) override;
    ThemeSource theme_;
};

// A column or row with no margins and the given gap.
QVBoxLayout* column(QWidget* owner, int gap);
QHBoxLayout* row(QWidget* owner, int gap);

// The page or section header: title (1.125 rem, 600) over subtitle (0.875 rem, muted),
// bottom-aligned with an optional trailing element at the right.
QWidget* section_header(std::string_view title, std::string_view subtitle, QWidget* trailing = nullptr);

// A section label: 0.875 rem, weight 500, muted, 0.25 rem padding left and right.
QLabel* section_label(std::string_view text);

// A section of a page: its header (a section label, most often) over its box, 0.5 rem apart.
QWidget* section(QWidget* header, QWidget* box, QWidget* parent = nullptr);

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

// A row with a fixed 76 px muted label before the control, centred, 1 rem apart.
QWidget* labeled_field(std::string_view label, QWidget* control, QLabel** label_out = nullptr);

// A dot and a text, 0.375 rem apart. With an object name, the widget takes it and the
// text takes it followed by "-text".
struct StatusLine {
    QWidget* widget = nullptr;
    StatusDot* dot = nullptr;
    QLabel* text = nullptr;
};
StatusLine status_line(const ThemeSource& theme, double text_px, const QString& object_name = {},
                       Tone tone = Tone::Default);

// The two-line entry of a list: title (with a tag when the tag text is not empty) over
// subtitle; the title in the foreground colour when prominent, muted otherwise.
struct ListRow {
    QWidget* widget = nullptr;
    QLabel* title = nullptr;
    Tag* tag = nullptr;  // null without one
    QLabel* subtitle = nullptr;
};
ListRow list_row(const ThemeSource& theme, std::string_view title, std::string_view subtitle, std::string_view tag,
                 bool prominent);

// The box of the pages with its rows stacked without gap inside its 1 px border.
Box* make_box(const ThemeSource& theme);
void add_box_row(Box* box, QWidget* row);
// The same box as a card: 0.25 rem padding and a 1 px gap between its children.
Box* make_card(const ThemeSource& theme, const QString& object_name);

}  // namespace vesko::ui
