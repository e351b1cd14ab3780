// The fullscreen edge toolbar ("vesko.edge"): a frameless tool window hanging from
// the monitor's top edge. It keeps no state of its own: painting and input go to
// the session's chrome, which places it.
#pragma once

#include <QTimer>
#include <QWidget>

namespace vesko {

class SessionChrome;

class EdgeToolbar final : public QWidget {
public:
    explicit EdgeToolbar(QWidget* owner);

    void set_chrome(SessionChrome* chrome) { chrome_ = chrome; }
    // The collapse that follows 700 ms after the pointer left the open panel.
    QTimer& collapse_timer() { return collapse_timer_; }

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    SessionChrome* chrome_ = nullptr;
    QTimer collapse_timer_;
};

}  // namespace vesko
