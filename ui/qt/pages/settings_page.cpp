#include "ui/qt/pages/settings_page.h"

#include <QEvent>
#include "ui/state/layout_metrics.h"
#include "ui/state/settings_page_model.h"

namespace vesko::ui {

namespace {

constexpr double kNoteText = 12.0;

}  // namespace

SettingsPage::SettingsPage(AppHandle app, ThemeSource theme, std::function<void(Appearance)> set_appearance,
                           QWidget* parent)
    : ThemedPage(std::move(theme), parent), app_(std::move(app)), set_appearance_(std::move(set_appearance)) {
    setObjectName("settings-page");
    auto* page = column(this, layout::rem(1.25));
    page->addWidget(section_header(kSettingsTitle, kSettingsSubtitle));

    std::vector<std::string_view> options(kAppearanceOptions.begin(), kAppearanceOptions.end());
    appearance_ = new SegmentedControl(theme_, options, "appearance-choice");
    appearance_->setObjectName("appearance-choice");
    appearance_->on_choose = [this](int index) { on_appearance_chip_click(index); };
    Box* appearance_box = make_box(theme_);
    add_box_row(appearance_box, switch_row(theme_, kThemeRowTitle, kThemeRowDescription, appearance_, true).row);
    page->addWidget(section(section_label(kAppearanceLabel), appearance_box));

    Box* session_box = make_box(theme_);
    Box* program_box = make_box(theme_);
    for (size_t i = 0; i < kSettingSwitches.size(); ++i) {
        const SettingSwitch& s = kSettingSwitches[i];
        auto* sw = new ToggleSwitch(theme_);
        sw->setObjectName(qstr(s.id));
        QObject::connect(sw, &QAbstractButton::clicked, this, [this, i](bool on) { on_setting_switch_click(i, on); });
        switches_[i] = sw;
        const bool first = i == 0 || (s.section != kSettingSwitches[i - 1].section);
        SwitchRow r = switch_row(theme_, s.title, s.description, sw, first);
        add_box_row(s.section == SettingsSection::Session ? session_box : program_box, r.row);
    }

    auto* session_header = new QWidget();
    auto* header_line = row(session_header, layout::rem(0.5));
    header_line->setContentsMargins(layout::rem(0.25), 0, layout::rem(0.25), 0);
    header_line->addWidget(make_label(qstr(kSessionSectionLabel), layout::kSmallText, Tone::Muted, 500), 0,
                           Qt::AlignBaseline);
    QLabel* note = make_label(qstr(kSessionSectionNote), kNoteText, Tone::Faint);
    note->setObjectName("session-note");
    header_line->addWidget(note, 0, Qt::AlignBaseline);
    header_line->addStretch(1);
    page->addWidget(section(session_header, session_box));
    page->addWidget(section(section_label(kProgramSectionLabel), program_box));
    page->addStretch(1);
    render();
}

void SettingsPage::render() {
    restyle();
    const SettingsPageModel m = settings_page_model(app_->read());
    for (size_t i = 0; i < switches_.size(); ++i) {
        switches_[i]->setChecked(m.on[i]);
        switches_[i]->setEnabled(m.switches_enabled);
    }
    appearance_->set_selected(static_cast<int>(m.appearance));
}

void SettingsPage::on_setting_switch_click(size_t index, bool on) {
    app_->update([index, on](AppState& s, AppContext& cx) {
        // A click that slipped through while a session runs changes nothing.
        if (s.session) return;
        kSettingSwitches[index].set(s.config, on);
        s.save();
        cx.notify();
    });
    render();
}

void SettingsPage::on_appearance_chip_click(int index) {
    auto value = appearance_for_option(static_cast<size_t>(index));
    if (!value || !set_appearance_) return;
    set_appearance_(*value);
    render();
}

}  // namespace vesko::ui
