// The render thread's body until the video pipeline is built: it takes each
// RenderStream, marks the stream's decoder as attached (so "udp-rx" starts its
// receiver reports), counts every frame it receives as dropped, and ends when the
// window's stop byte is set.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "viewer/render/render_stream.h"
#include "viewer/session/viewer_shared.h"

namespace vesko {

void run_render_stand_in(Receiver<RenderStream> streams, std::shared_ptr<ViewerShared> shared);

// Frames the stand-in took in this process, for tests.
std::atomic<uint64_t>& render_stand_in_frames();

}  // namespace vesko
