// Every icon renders through QtSvg in the theme colour it is asked for.
#include "ui/qt/icons.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "ui/qt/tests/support/qt_display.h"
#include "ui/state/assets.h"

namespace vesko::ui {
namespace {

TEST(Icons, EveryIconDrawsInTheColourAsked) {
    testing::QtDisplay& d = testing::QtDisplay::get(false);
    if (!d.app) GTEST_SKIP() << d.error;
    auto paths = Assets::list("icons/");
    ASSERT_TRUE(paths);
    const QColor colours[] = {QColor(0x24, 0x25, 0x29), QColor(0xdc, 0xe0, 0xe5)};  // light and dark foreground
    QImage sheet(static_cast<int>(paths->size()) * 56, 2 * 56, QImage::Format_ARGB32);
    sheet.fill(QColor(0xfa, 0xfa, 0xfa));
    QPainter painter(&sheet);
    painter.fillRect(0, 56, sheet.width(), 56, QColor(0x28, 0x2c, 0x33));
    for (size_t i = 0; i < paths->size(); ++i) {
        for (int row = 0; row < 2; ++row) {
            SCOPED_TRACE((*paths)[i]);
            const QPixmap icon = icon_pixmap((*paths)[i], colours[row], 48);
            ASSERT_FALSE(icon.isNull());
            const QImage image = icon.toImage();
            int inked = 0;
            bool other = false;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    const QColor c = image.pixelColor(x, y);
                    if (c.alpha() < 250) continue;
                    ++inked;
                    // Premultiplied storage may round a channel by a step or two.
                    if (std::abs(c.red() - colours[row].red()) > 3 || std::abs(c.green() - colours[row].green()) > 3 ||
                        std::abs(c.blue() - colours[row].blue()) > 3)
                        other = true;
                }
            }
            EXPECT_GT(inked, 40) << "strokes drawn";
            EXPECT_FALSE(other) << "only the colour asked";
            painter.drawPixmap(static_cast<int>(i) * 56 + 4, row * 56 + 4, icon);
        }
    }
    painter.end();
    sheet.save(QString::fromStdString((testing::screenshot_dir() / "icons.png").string()));
    EXPECT_TRUE(icon_pixmap("icons/nothing.svg", Qt::black, 24).isNull());
}

}  // namespace
}  // namespace vesko::ui
