// The presenter of the video QWindow: OpenGL on a real GPU, the shared-memory presenter
// where OpenGL would run on the CPU.
//
// The context is made current on the calling thread by make_video_presenter only for as
// long as it asks the renderer's name; afterwards the presenter makes it current on the
// thread that presents (the render thread, which the context has been moved to).
#pragma once

#include <memory>

#include "core/base/error.h"
#include "platform/presenter.h"
#include "viewer/render/render_loop.h"

class QOpenGLContext;
class QWindow;

namespace vesko {

// Chooses and builds the presenter, tracing which one runs. A null or unusable context
// gives the shared-memory presenter.
Result<std::unique_ptr<Presenter>> make_video_presenter(QOpenGLContext* context, QWindow* window, BufferSize size,
                                                        bool vsync, const TextSink& trace);

// The OpenGL presenter itself: plane textures and a shader that turns BT.709 limited
// range into full-range RGB; each present clears to black and draws the picture's rectangle.
std::unique_ptr<Presenter> make_gl_presenter(QOpenGLContext* context, QWindow* window, BufferSize size, bool vsync);

}  // namespace vesko
