// The status toast ("vesko.bar"): a frameless tool window near the top of the
// picture that shows the status text. It never takes the focus and lets clicks
// through to the window below.
#pragma once

#include <QFont>
#include <QString>
#include <QWidget>

namespace vesko {

class ToastWindow final : public QWidget {
public:
    explicit ToastWindow(QWidget* owner);

    void set_text(const QString& text, const QFont& font);
    // Rounds the corners of a toast of this size (logical pixels), as its region.
    void round_corners(QSize size, double device_pixel_ratio);

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QFont font_;
};

// A mask for a rectangle with rounded corners: width × height, the rounded
// rectangle (left, top) to (right, bottom) with corner ellipses corner × corner,
// all in device pixels, given back in logical pixels.
QRegion rounded_region(int width, int height, int left, int top, int right, int bottom, int corner,
                       double device_pixel_ratio);

}  // namespace vesko
