#include "client/src/viewer/qt/render_thread_input.h"

#include <QThread>

#include "client/src/viewer/render_stand_in.h"

namespace vesko {

RenderThreadBody default_render_body() {
    return [](RenderThreadInput input) {
        // Nothing draws yet; the context still belongs to this thread, which lets it go.
        if (input.surface.context) input.surface.context->moveToThread(QThread::currentThread());
        run_render_stand_in(std::move(input.streams), input.shared);
        input.surface.context.reset();
    };
}

}  // namespace vesko
