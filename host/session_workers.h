// What a viewer session runs beside its own thread: the video pipeline ("host-video"),
// the cursor, audio and clipboard workers, the display list and the input injector. They
// come in through SessionWorkers, so the pipeline and each worker can be replaced (by
// fakes in tests, by the real ones in production).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/channel.h"
#include "core/base/error.h"
#include "core/base/video_codec.h"
#include "host/displays.h"
#include "host/input.h"
#include "host/session_control.h"

namespace vesko {

class UdpTransport;

// The pipeline's answer once its encoder is open.
struct PipelineReady {
    std::string encoder_name;
    std::string adapter_name;  // the capture's adapter description
    uint32_t width = 0;        // the stream's size
    uint32_t height = 0;
    VideoCodec codec = VideoCodec::H264;  // the codec the encoder actually runs
};

// What the session holds of its clipboard sync ("host-clipboard").
class SessionClipboard {
public:
    virtual ~SessionClipboard() = default;
    // A ClipboardText from the viewer (valid UTF-8, possibly empty).
    virtual void queue_peer_text(std::string text) = 0;
    // The session's teardown: the clipboard thread ends and stops touching the clipboard.
    virtual void close_clipboard_window() = 0;
};

// The inputs of the video pipeline, moved into "host-video".
struct PipelineInputs {
    std::shared_ptr<SessionControl> control;
    std::shared_ptr<UdpTransport> transport;
    HostDisplay display;
    uint32_t requested_width = 0;  // 0 in either: the display's own size
    uint32_t requested_height = 0;
    VideoCodec codec = VideoCodec::H264;  // wished; HEVC falls back to H.264
    uint32_t session_id = 0;
    // Exactly one answer; dropping it unanswered counts as "video thread died".
    Sender<Result<PipelineReady>> reply;
};

// What a session runs. An empty worker is not started (an empty video means every
// session fails to start with "video thread died").
struct SessionWorkers {
    // The displays a viewer can choose from, afresh for every session.
    std::function<std::vector<HostDisplay>()> displays;
    // The session's injector for its display.
    std::function<Result<std::shared_ptr<InputInjector>>(const HostDisplay&)> open_injector;
    // Body of "host-video": answers on reply once its encoder is open (or with the error),
    // then streams until control->stop.
    std::function<void(PipelineInputs)> video;
    // Body of "host-cursor", started for every session; returns once control->stop is set.
    std::function<void(std::shared_ptr<SessionControl>)> cursor;
    // Body of "host-audio", started when the viewer asked for sound; returns on stop.
    std::function<void(std::shared_ptr<SessionControl>, std::shared_ptr<UdpTransport>, uint32_t token)> audio;
    // Starts clipboard sync (its own "host-clipboard" thread) when the viewer asked for it.
    std::function<std::shared_ptr<SessionClipboard>(std::shared_ptr<SessionControl>)> clipboard;
};

// The production workers: this desktop's displays and injector, the real pipeline, cursor,
// audio and clipboard sync.
SessionWorkers default_session_workers();

}  // namespace vesko
