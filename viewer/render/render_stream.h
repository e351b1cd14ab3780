// The message that hands one connected stream to the render thread. The session
// window sends one for every connection it attaches; the render thread drops the
// stream it had when the next one arrives, and ends once the channel is closed and
// empty or the window's stop byte is set.
#pragma once

#include <cstdint>
#include <memory>

#include "core/base/channel.h"
#include "core/base/video_codec.h"
#include "core/viewer/control_channel.h"
#include "core/viewer/media_receive.h"
#include "core/viewer/session_stats.h"

namespace vesko {

struct RenderStream {
    Receiver<VideoFrame> frames;              // the reassembled frames, in frame-id order
    std::shared_ptr<SessionStats> stats;      // the connection's statistics; decoder_attached lives here
    std::shared_ptr<ControlChannel> control;  // keyframe requests
    uint32_t width = 0;                       // as HelloAck granted them
    uint32_t height = 0;
    uint32_t fps = 0;
    VideoCodec codec = VideoCodec::H264;
};

}  // namespace vesko
