// The render thread's body until the video pipeline is built: it takes each
// RenderStream, marks the stream's decoder as attached (so "udp-rx" starts its
// receiver reports), counts every frame it receives as dropped, and ends when the
// window's stop byte is set.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "client/src/viewer/render_stream.h"
#include "client/src/viewer/viewer_shared.h"

namespace vesko {

void run_render_stand_in(Receiver<RenderStream> streams, std::shared_ptr<ViewerShared> shared);

// Frames the stand-in took in this process, for tests.
std::atomic<uint64_t>& render_stand_in_frames();

}  // namespace vesko

namespace vesko {

// The sound and watchdog threads until their own bodies exist: the first waits for
// the stop byte; the second probes the view every 200 ms until it.
void run_audio_stand_in(const std::shared_ptr<ViewerShared>& shared);
void run_watchdog_stand_in(const std::shared_ptr<ViewerShared>& shared);

}  // namespace vesko
