// The body of a session window's "render" thread on the video QWindow.
#pragma once

#include <memory>

#include "client/src/viewer/render_stream.h"
#include "client/src/viewer/renderer.h"
#include "client/src/viewer/viewer_shared.h"
#include "core/base/channel.h"

class QOpenGLContext;
class QWindow;

namespace vesko {

// Pulls the context (released by the GUI thread, or null) to this thread, builds the
// presenter for window (size: the video area in device pixels) and runs the render loop
// until the window's stop byte is set or a fatal error. The window outlives the call; the
// context is destroyed here, on the thread it belongs to.
void run_render_thread(Receiver<RenderStream> streams, std::unique_ptr<QOpenGLContext> context, QWindow* window,
                       BufferSize size, std::shared_ptr<ViewerShared> shared);

}  // namespace vesko
