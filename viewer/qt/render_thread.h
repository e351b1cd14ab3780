// The body of a session window's "render" thread on the video QWindow.
#pragma once

#include <functional>
#include <memory>

#include "core/base/channel.h"
#include "core/base/error.h"
#include "platform/presenter.h"
#include "viewer/render/render_loop.h"
#include "viewer/render/render_stream.h"
#include "viewer/session/viewer_shared.h"

class QOpenGLContext;
class QWindow;

namespace vesko {

// Pulls the context (released by the GUI thread, or null) to this thread, builds the
// presenter for window (size: the video area in device pixels), tells presenter_built
// how that went and runs the render loop until the window's stop byte is set or a fatal
// error. A presenter that cannot be built ends the call: its error goes to
// presenter_built, or, without one, down the render loop's fatal path. The window
// outlives the call; the context is destroyed here, on the thread it belongs to.
// open_decoder: null for the viewer's own decoders.
void run_render_thread(Receiver<RenderStream> streams, std::unique_ptr<QOpenGLContext> context, QWindow* window,
                       BufferSize size, std::shared_ptr<ViewerShared> shared,
                       const std::function<void(Status)>& presenter_built = {}, DecoderOpener open_decoder = {});

}  // namespace vesko
