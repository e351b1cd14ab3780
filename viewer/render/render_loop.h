// The "render" thread: takes the attached stream's frames in batches, decides which are
// worth decoding, decodes them, and presents the newest picture; answers the window's
// redraw requests; feeds the connection's statistics and asks for keyframes.
//
// One loop runs per session window for the window's whole life; connections come and go
// as RenderStream messages. It ends when the window's stop flag is set or after a fatal
// error, which it reports to the window (unless stopping) and nowhere else.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/channel.h"
#include "core/base/clock.h"
#include "core/base/error.h"
#include "platform/codec_library.h"
#include "platform/presenter.h"
#include "viewer/decode/video_decoder.h"
#include "viewer/render/render_rules.h"
#include "viewer/render/render_stream.h"
#include "viewer/session/viewer_shared.h"

namespace vesko {

// What the render thread shares with its session window. Called from the render thread;
// the window's side is atomics and locked texts.
class RenderWindowLink {
public:
    virtual ~RenderWindowLink() = default;
    virtual bool stop() = 0;
    virtual bool vsync() = 0;
    // Exchanges the redraw request with 0.
    virtual bool take_resize() = 0;
    // width << 32 | height of the video window.
    virtual uint64_t client_size() = 0;
    virtual void set_stream_size(uint64_t packed) = 0;
    virtual void set_decoder_label(std::string_view label) = 0;
    // Stores the session's end message and asks the window to close.
    virtual void report_fatal(std::string message) = 0;
};

using DecoderOpener =
    std::function<Result<VideoDecoder>(VideoCodec codec, uint32_t width, uint32_t height, uint32_t fps)>;
using TextSink = std::function<void(std::string_view)>;

struct RenderLoopSetup {
    Receiver<RenderStream> streams;
    std::unique_ptr<Presenter> presenter;
    std::shared_ptr<RenderWindowLink> window;
    TimeSource* time = nullptr;             // null: system_time()
    DecoderOpener open_decoder;             // null: open_video_decoder
    TextSink trace;                         // null: the viewer trace log
    TextSink error_output;                  // null: standard error; gets whole lines with their line end
    CodecLibrary* codec_library = nullptr;  // null: system_codec_library(); started by render_thread_entry
};

// The pass-by-pass loop, apart from the thread so tests can drive it.
class RenderLoop {
public:
    explicit RenderLoop(RenderLoopSetup setup);
    RenderLoop(const RenderLoop&) = delete;
    RenderLoop& operator=(const RenderLoop&) = delete;
    ~RenderLoop();

    enum class Pass { Continue, Stopped, Fatal };
    // One pass; on a fatal error the fatal path has run when it returns Fatal.
    Pass run_pass();
    // Passes until stopped or fatal.
    void run();
    // Releases everything, traces the error and, unless stopping, reports it to the window.
    void take_fatal_path(const Error& error);

    // For tests.
    bool attached() const { return active_.has_value(); }
    bool waiting_for_keyframe() const { return active_ && active_->waiting_for_keyframe; }
    size_t in_flight() const { return active_ ? active_->in_flight.size() : 0; }
    bool has_last_picture() const { return last_.has_value(); }

private:
    struct ActiveStream {
        RenderStream stream;
        std::deque<InFlightEntry> in_flight;
        VideoDecoder decoder;
        std::optional<uint32_t> last_frame_id;
        uint32_t decode_errors = 0;
        bool waiting_for_keyframe = false;
    };
    struct Shown {
        DecodedPicture picture;
        std::optional<uint64_t> capture_time;
        uint32_t frame_id = 0;
        uint32_t width = 0;  // the stream's size it goes with
        uint32_t height = 0;
    };

    uint64_t now() { return time_->now_us(); }
    // open_decoder_, with the codec library's decoder moved onto a decode thread.
    Result<VideoDecoder> open_stream_decoder(VideoCodec codec, uint32_t width, uint32_t height, uint32_t fps);
    Status attach_waiting_streams();
    void receive_batch();
    void apply_batch_plan();
    Status decode_frame(VideoFrame& frame);
    // Whether the frame goes to the decoder. A resize takes effect at its first keyframe,
    // which reopens the decoder; the frames before it are dropped, as are those before an
    // awaited keyframe. A keyframe after a gap in the frame ids flushes the decoder.
    Result<bool> admit_frame(const VideoFrame& frame);
    void note_frame_sent_to_decoder(const VideoFrame& frame, uint64_t now_us);
    void note_decode_time(const VideoFrame& frame, uint64_t decode_us);
    // Restarts the decoder and waits for a keyframe; fails when the errors run on too long.
    Status recover_from_decode_error(const VideoFrame& frame, const Error& error);
    // The picture becomes the one to present next, with the capture time of the frame it came from.
    void keep_decoded_picture(const VideoFrame& frame, DecodedPicture&& picture, uint64_t decode_start_us);
    // The decoder's output, or a decode error for a picture larger than the host announced
    // (HelloAck or StreamResize), refused before the decoder allocates for it.
    DecodeOutput decode_within_size(const VideoFrame& frame);
    Status reopen_for_resize(const VideoFrame& frame, uint64_t pending);
    Status present();
    Status redraw();
    void drop_frames(uint64_t count);
    void request_keyframe();
    void restart_decoder();
    void refresh_stats_flags();
    void publish_stream_size(uint32_t width, uint32_t height);
    void release_all();

    Receiver<RenderStream> streams_;
    std::unique_ptr<Presenter> presenter_;
    std::shared_ptr<RenderWindowLink> window_;
    TimeSource* time_;
    DecoderOpener open_decoder_;
    TextSink trace_;
    TextSink error_output_;

    std::optional<ActiveStream> active_;
    std::vector<VideoFrame> batch_;
    std::optional<Shown> pending_;
    std::optional<Shown> last_;
    uint64_t published_size_ = 0;  // the stream size last given to the window, pack_size
    bool traced_first_decode_ = false;
    bool traced_first_present_ = false;
    // Where a frame's time goes on this side, summed since the last "video stages" trace
    // line (one every 5 s).
    struct StageSums {
        uint64_t frames = 0;
        uint64_t to_first_fragment_us = 0;  // capture to the first fragment, across both clocks
        uint64_t timed_frames = 0;          // frames with a capture time
        uint64_t reassemble_us = 0;
        uint64_t queue_us = 0;
        uint64_t decode_us = 0;
        uint64_t presents = 0;
        uint64_t present_us = 0;
        uint64_t capture_to_shown_us = 0;
        uint64_t shown_timed = 0;
    };
    StageSums stages_;
    uint64_t stages_since_us_ = 0;
    void trace_stages(uint64_t now_us);
};

// The end of the fatal path: traces "render_fatal" and, unless the window is stopping,
// hands it the text.
void report_render_fatal(RenderWindowLink& window, const Error& error, const TextSink& trace);

// The body of the "render" thread: marks the thread in the crash records, starts the
// codec library, runs the loop, releases it (the decoder first) and only then stops the
// library.
void render_thread_entry(RenderLoopSetup setup);

}  // namespace vesko
