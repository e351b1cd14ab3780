// A stand-in for the main window's content area in page tests: the scrolling "content"
// element with its centred column (at most 720 px wide, 1.25 / 1.5 / 2 rem padding) holding
// one page, re-rendered at every AppState notify as the main view does.
#pragma once

#include <functional>

#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

#include "ui/state/app_state.h"
#include "ui/state/layout_metrics.h"

namespace vesko::ui::testing {

// The content area of a 980 x 700 window less the sidebar, title bar and status bar.
inline constexpr int kPageWindowWidth = 980 - layout::kSidebarWidth;
inline constexpr int kPageWindowHeight = 700 - 40 - layout::kStatusBarHeight;

class PageWindow : public QWidget {
public:
    PageWindow(QWidget* page, const AppHandle& app, std::function<void()> render) : render_(std::move(render)) {
        setWindowTitle("vesko page test");
        resize(kPageWindowWidth, kPageWindowHeight);
        auto* outer = new QVBoxLayout(this);
        outer->setContentsMargins(0, 0, 0, 0);
        auto* area = new QScrollArea(this);
        area->setObjectName("content");
        area->setFrameShape(QFrame::NoFrame);
        area->setWidgetResizable(true);
        area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto* inner = new QWidget();
        auto* centre = new QHBoxLayout(inner);
        centre->setContentsMargins(layout::kContentPaddingSide, layout::kContentPaddingTop, layout::kContentPaddingSide,
                                   layout::kContentPaddingBottom);
        centre->addStretch(0);
        page->setMaximumWidth(layout::kContentMaxWidth - 2 * layout::kContentPaddingSide);
        centre->addWidget(page, 1);
        centre->addStretch(0);
        area->setWidget(inner);
        outer->addWidget(area);
        observer_ = app->observe([this](AppModel&) {
            render_();
            return true;
        });
    }

private:
    std::function<void()> render_;
    Subscription observer_;
};

}  // namespace vesko::ui::testing
