#include "ui/qt/widgets/theme_source.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>

#include "ui/qt/theme_applier.h"

namespace vesko::ui {

namespace {

const Theme& fallback_theme() {
    static const ThemeRegistry registry = [] {
        ThemeRegistry r;
        (void)install_theme(r);
        r.dark_mode = false;
        return r;
    }();
    static const Theme empty;
    const Theme* t = registry.active();
    return t ? *t : empty;
}

}  // namespace

const Theme& theme_in_force(const ThemeApplier& applier) {
    if (const Theme* active = applier.active()) return *active;
    return fallback_theme();
}

ThemeSource theme_source(const ThemeApplier& applier) {
    return [&applier]() -> const Theme& { return theme_in_force(applier); };
}

QColor qcolor(Rgba c) { return QColor(c.r, c.g, c.b, c.a); }

QColor theme_color(const Theme& theme, std::string_view key, double alpha_factor) {
    QColor c = qcolor(theme.color(key));
    if (alpha_factor != 1.0) c.setAlphaF(static_cast<float>(c.alphaF() * alpha_factor));
    return c;
}

QString css_rgba(const QColor& c) {
    return QString("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

QFont text_font(double px, int weight) {
    QFont f = QApplication::font();
    double dpi = 96.0;
    if (QScreen* screen = QGuiApplication::primaryScreen()) dpi = screen->logicalDotsPerInchY();
    f.setPointSizeF(px * 72.0 / dpi);
    f.setWeight(static_cast<QFont::Weight>(weight));
    return f;
}

QFont mono_font(double px, int weight) {
    QFont f = text_font(px, weight);
    f.setFamilies({kMonospaceFamily, "monospace"});
    f.setStyleHint(QFont::Monospace);
    return f;
}

}  // namespace vesko::ui
