// The render thread's side of the session window's shared record.
#pragma once

#include <memory>

#include "viewer/render/render_loop.h"
#include "viewer/session/viewer_shared.h"

namespace vesko {

// stop, vsync, resize and the sizes are the record's atomics; a fatal error becomes its
// end message and a RenderFailed post to the view (a post to a view that is gone fails quietly).
std::shared_ptr<RenderWindowLink> render_window_link(std::shared_ptr<ViewerShared> shared);

}  // namespace vesko
