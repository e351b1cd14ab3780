#include "viewer/qt/render_thread.h"

#include <QOpenGLContext>
#include <QThread>
#include <QWindow>

#include "core/log/logs.h"
#include "viewer/qt/gl_presenter.h"
#include "viewer/render/render_loop.h"
#include "viewer/render/render_window_link.h"

namespace vesko {

void run_render_thread(Receiver<RenderStream> streams, std::unique_ptr<QOpenGLContext> context, QWindow* window,
                       BufferSize size, std::shared_ptr<ViewerShared> shared,
                       const std::function<void(Status)>& presenter_built, DecoderOpener open_decoder) {
    if (context) context->moveToThread(QThread::currentThread());
    const bool vsync = shared->vsync.load() != 0;
    auto link = render_window_link(shared);
    RenderLoopSetup setup;
    setup.streams = std::move(streams);
    setup.window = link;
    setup.open_decoder = std::move(open_decoder);
    auto presenter = make_video_presenter(context.get(), window, size, vsync, trace);
    if (!presenter) {
        if (presenter_built) {
            presenter_built(fail(std::move(presenter.error())));
        } else {
            report_render_fatal(*link, presenter.error(), trace);
        }
        return;
    }
    trace("renderer_new_ok");
    if (presenter_built) presenter_built({});
    setup.presenter = std::move(*presenter);
    render_thread_entry(std::move(setup));
}

}  // namespace vesko
