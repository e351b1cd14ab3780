// What the "render" thread starts with: the render channel's receiving end, the
// video window's drawing surface and the shared record.
//
// The surface's context was created and made current once on the GUI thread,
// then released from every thread (moveToThread(nullptr)): the render thread pulls
// it to itself (context->moveToThread(QThread::currentThread())) before making it
// current on `window`. The window lives until after the render thread was joined.
#pragma once

#include <functional>
#include <memory>

#include <QOpenGLContext>
#include <QWindow>

#include "core/base/error.h"
#include "viewer/render/render_loop.h"
#include "viewer/render/render_stream.h"
#include "viewer/session/viewer_shared.h"

namespace vesko {

struct VideoSurface {
    std::unique_ptr<QOpenGLContext> context;
    QWindow* window = nullptr;  // not owned
    int width = 1;              // the video area in device pixels when the thread started
    int height = 1;
};

// Called once by "render" when the presenter exists (ok) or could not be built (its
// error; the thread then ends without running the loop).
using PresenterBuilt = std::function<void(Status)>;

struct RenderThreadInput {
    Receiver<RenderStream> streams;
    VideoSurface surface;
    std::shared_ptr<ViewerShared> shared;
    PresenterBuilt presenter_built;
};

using RenderThreadBody = std::function<void(RenderThreadInput)>;

// The body every session window runs on "render".
RenderThreadBody default_render_body();
// The same body with decoders of the caller's making (tests hand in fakes).
RenderThreadBody render_body_with(DecoderOpener open_decoder);

}  // namespace vesko
