#include "viewer/render/render_loop.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "core/base/thread.h"
#include "core/log/logs.h"
#include "core/viewer/declared_size.h"
#include "core/viewer/session_stats.h"
#include "platform/codec_lock.h"
#include "platform/crash.h"
#include "viewer/decode/decode_thread.h"

namespace vesko {

namespace {

// The longest wait for a frame: redraw requests and the stop flag are seen this often.
constexpr auto kFrameWait = std::chrono::milliseconds(8);
constexpr uint64_t kIdleSleepUs = 8'000;
// Decodes and presents slower than this are traced.
constexpr uint64_t kSlowUs = 50'000;
constexpr size_t kBatchReserve = 8;
constexpr uint64_t kStagesIntervalUs = 5'000'000;

void write_standard_error(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

RenderLoop::RenderLoop(RenderLoopSetup setup)
    : streams_(std::move(setup.streams)),
      presenter_(std::move(setup.presenter)),
      window_(std::move(setup.window)),
      time_(setup.time != nullptr ? setup.time : &system_time()),
      open_decoder_(setup.open_decoder ? std::move(setup.open_decoder) : DecoderOpener(open_video_decoder)),
      trace_(setup.trace ? std::move(setup.trace) : TextSink(trace)),
      error_output_(setup.error_output ? std::move(setup.error_output) : TextSink(write_standard_error)) {
    batch_.reserve(kBatchReserve);
}

RenderLoop::~RenderLoop() { release_all(); }

void RenderLoop::release_all() {
    batch_.clear();
    last_.reset();
    pending_.reset();
    active_.reset();
    presenter_.reset();
}

void RenderLoop::run() {
    while (run_pass() == Pass::Continue) {
    }
}

void RenderLoop::take_fatal_path(const Error& error) {
    release_all();
    report_render_fatal(*window_, error, trace_);
}

void report_render_fatal(RenderWindowLink& window, const Error& error, const TextSink& trace) {
    const std::string text = fmt::format("{:#}", error);
    trace(fmt::format("render_fatal {}", text));
    if (!window.stop()) window.report_fatal(text);
}

RenderLoop::Pass RenderLoop::run_pass() {
    render_stamp().store(now(), std::memory_order_relaxed);
    auto step = [&]() -> Status {
        if (auto attached = attach_waiting_streams(); !attached) return attached;
        presenter_->set_vsync(window_->vsync());
        if (!active_) {
            time_->sleep_us(kIdleSleepUs);
            if (window_->take_resize()) return redraw();
            return {};
        }
        refresh_stats_flags();
        auto first = active_->stream.frames.recv_timeout(kFrameWait);
        if (!first && first.error() == RecvError::Disconnected) {
            // The connection is gone; the last picture stays on screen.
            active_.reset();
            return {};
        }
        if (first) {
            batch_.push_back(std::move(*first));
        } else if (active_->waiting_for_keyframe) {
            request_keyframe();
        }
        receive_batch();
        apply_batch_plan();
        for (VideoFrame& frame : batch_) {
            if (auto decoded = decode_frame(frame); !decoded) return decoded;
            frame.data = {};
        }
        batch_.clear();
        if (active_->decoder.output_changed) {
            active_->decoder.output_changed = false;
            if (presenter_->has_processor()) presenter_->release_input_views();
        }
        return present();
    };
    if (auto done = step(); !done) {
        batch_.clear();
        take_fatal_path(done.error());
        return Pass::Fatal;
    }
    return window_->stop() ? Pass::Stopped : Pass::Continue;
}

Result<VideoDecoder> RenderLoop::open_stream_decoder(VideoCodec codec, uint32_t width, uint32_t height, uint32_t fps) {
    auto decoder = open_decoder_(codec, width, height, fps);
    if (!decoder) return decoder;
    // The codec library's decoder may never return from a damaged stream; the window's
    // stop leaves it behind rather than waiting for it.
    if (auto* library = std::get_if<LibavDecoder>(&decoder->kind)) {
        auto detached =
            run_on_decode_thread(std::move(library->transform), [window = window_] { return window->stop(); });
        if (!detached) return fail(std::move(detached.error()));
        library->transform = std::move(*detached);
    }
    return decoder;
}

Status RenderLoop::attach_waiting_streams() {
    for (;;) {
        auto stream = streams_.try_recv();
        if (!stream) return {};
        active_.reset();
        if (presenter_->has_processor()) presenter_->release_input_views();
        const bool hevc = stream->codec == VideoCodec::Hevc;
        trace_(fmt::format("decoder_new_start {}x{}@{} hevc={}", stream->width, stream->height, stream->fps, hevc));
        auto decoder = open_stream_decoder(stream->codec, stream->width, stream->height, stream->fps);
        if (!decoder) return fail(std::move(decoder.error()));
        trace_(fmt::format("decoder_new_ok {}", decoder->label));
        window_->set_decoder_label(decoder->label);
        SessionStats& stats = *stream->stats;
        stats.vsync = window_->vsync();
        stats.tearing_supported = presenter_->tearing();
        stats.decoder_attached = true;
        publish_stream_size(stream->width, stream->height);
        active_.emplace(ActiveStream{std::move(*stream), {}, std::move(*decoder), std::nullopt, 0, false});
        traced_first_decode_ = false;
        traced_first_present_ = false;
    }
}

void RenderLoop::refresh_stats_flags() {
    SessionStats& stats = *active_->stream.stats;
    stats.vsync = window_->vsync();
    stats.tearing_supported = presenter_->tearing();
}

void RenderLoop::receive_batch() {
    for (;;) {
        auto frame = active_->stream.frames.try_recv();
        if (!frame) return;
        batch_.push_back(std::move(*frame));
    }
}

void RenderLoop::drop_frames(uint64_t count) {
    if (count == 0) return;
    SessionStats& stats = *active_->stream.stats;
    stats.frames_dropped += count;
    stats.report_dropped_decoder += static_cast<uint32_t>(count);
}

void RenderLoop::request_keyframe() { active_->stream.control->request_keyframe_limited(); }

void RenderLoop::restart_decoder() {
    flush_decoder(active_->decoder);
    active_->in_flight.clear();
    active_->last_frame_id.reset();
}

void RenderLoop::apply_batch_plan() {
    if (batch_.empty()) return;
    SessionStats& stats = *active_->stream.stats;
    stats.raise_max_batch(static_cast<uint32_t>(std::min<size_t>(batch_.size(), UINT32_MAX)));
    std::vector<BatchFrame> frames;
    frames.reserve(batch_.size());
    for (const VideoFrame& frame : batch_) frames.push_back({frame.keyframe, frame.complete_us});
    const BatchPlan plan =
        plan_batch(frames, now(), lateness_threshold_us(stats.target_fps.load()), active_->waiting_for_keyframe);
    drop_frames(plan.first);
    batch_.erase(batch_.begin(), batch_.begin() + static_cast<ptrdiff_t>(plan.first));
    if (plan.flush) restart_decoder();
    if (plan.start_waiting) active_->waiting_for_keyframe = true;
    if (plan.stop_waiting) active_->waiting_for_keyframe = false;
    if (plan.request_keyframe) request_keyframe();
}

Status RenderLoop::reopen_for_resize(const VideoFrame& frame, uint64_t pending) {
    ActiveStream& active = *active_;
    const auto resize = *unpack_pending_resize(pending);
    trace_(fmt::format("stream_resize {}x{} -> {}x{} at frame {}", active.stream.width, active.stream.height,
                       resize.width, resize.height, frame.frame_id));
    auto decoder = open_stream_decoder(active.stream.codec, resize.width, resize.height, active.stream.fps);
    if (!decoder) return fail(std::move(decoder.error()));
    active.decoder = std::move(*decoder);
    active.stream.width = resize.width;
    active.stream.height = resize.height;
    publish_stream_size(resize.width, resize.height);
    pending_.reset();
    if (presenter_->has_processor()) presenter_->release_input_views();
    active.in_flight.clear();
    active.last_frame_id.reset();
    active.waiting_for_keyframe = false;
    active.stream.stats->clear_pending_resize(pending);
    return {};
}

DecodeOutput RenderLoop::decode_within_size(const VideoFrame& frame) {
    ActiveStream& active = *active_;
    if (auto fits = check_declared_size(active.stream.codec, frame.data, active.stream.width, active.stream.height);
        !fits) {
        return DecodeOutput::failed(std::move(fits.error()));
    }
    return decode_access_unit(active.decoder, frame.data, frame.frame_id);
}

Status RenderLoop::decode_frame(VideoFrame& frame) {
    auto admitted = admit_frame(frame);
    if (!admitted) return fail(std::move(admitted.error()));
    if (!*admitted) return {};
    const uint64_t t0 = now();
    note_frame_sent_to_decoder(frame, t0);
    DecodeOutput out = decode_within_size(frame);
    const uint64_t t1 = now();
    note_decode_time(frame, t1 - t0);
    if (out.kind == DecodeOutput::Kind::Failed) return recover_from_decode_error(frame, *out.error);
    if (!out.picture) {
        active_->stream.stats->record_decode_time(t1 - t0);
        return {};
    }
    keep_decoded_picture(frame, std::move(*out.picture), t0);
    return {};
}

Result<bool> RenderLoop::admit_frame(const VideoFrame& frame) {
    ActiveStream& active = *active_;
    const uint64_t pending = active.stream.stats->pending_resize.load();
    if (resize_applies(pending, frame.frame_id)) {
        if (!frame.keyframe) {
            drop_frames(1);
            request_keyframe();
            return false;
        }
        if (auto reopened = reopen_for_resize(frame, pending); !reopened) return fail(std::move(reopened.error()));
    }
    if (active.waiting_for_keyframe) {
        if (!frame.keyframe) {
            drop_frames(1);
            return false;
        }
        active.waiting_for_keyframe = false;
    }
    if (frame.keyframe && active.last_frame_id && frame.frame_id != *active.last_frame_id + 1) {
        flush_decoder(active.decoder);
        active.in_flight.clear();
    }
    active.last_frame_id = frame.frame_id;
    return true;
}

void RenderLoop::note_frame_sent_to_decoder(const VideoFrame& frame, uint64_t now_us) {
    ActiveStream& active = *active_;
    active.stream.stats->record_queue_time(elapsed_us(now_us, frame.complete_us));
    active.in_flight.push_back({sample_time_of(frame.frame_id), frame.capture_time, frame.frame_id});
    while (active.in_flight.size() > kMaxInFlight) active.in_flight.pop_front();

    stages_.frames += 1;
    stages_.reassemble_us += elapsed_us(frame.complete_us, frame.first_arrival_us);
    stages_.queue_us += elapsed_us(now_us, frame.complete_us);
    if (frame.capture_time) {
        stages_.to_first_fragment_us += elapsed_us(frame.first_arrival_us, *frame.capture_time);
        stages_.timed_frames += 1;
    }
}

void RenderLoop::note_decode_time(const VideoFrame& frame, uint64_t decode_us) {
    stages_.decode_us += decode_us;
    if (decode_us > kSlowUs) {
        trace_(fmt::format("slow decode: frame {} key={} {} bytes took {} ms", frame.frame_id, frame.keyframe,
                           frame.data.size(), decode_us / 1000));
    }
}

Status RenderLoop::recover_from_decode_error(const VideoFrame& frame, const Error& error) {
    ActiveStream& active = *active_;
    // A decoder left behind on the window's stop fails every call; nothing is retried.
    if (window_->stop()) return fail(error);
    active.decode_errors += 1;
    error_output_(fmt::format("decode error: {:#}\n", error));
    trace_(fmt::format("decode error (frame {} key={}): {:#}", frame.frame_id, frame.keyframe, error));
    restart_decoder();
    active.waiting_for_keyframe = true;
    request_keyframe();
    if (active.decode_errors > kMaxDecodeErrors) return fail(error.context("decoder keeps failing"));
    return {};
}

void RenderLoop::keep_decoded_picture(const VideoFrame& frame, DecodedPicture&& picture, uint64_t decode_start_us) {
    ActiveStream& active = *active_;
    SessionStats& stats = *active.stream.stats;
    const uint64_t t2 = now();
    const ShownSize size = shown_picture_size(active.stream.width, active.stream.height, picture.width, picture.height);
    Shown shown{std::move(picture), frame.capture_time, frame.frame_id, size.width, size.height};
    if (auto match = match_in_flight(active.in_flight, shown.picture.sample_time)) {
        shown.capture_time = match->capture_time;
        shown.frame_id = match->frame_id;
    }
    stats.raise_max_decoder_lag(decoder_lag(frame.frame_id, shown.frame_id));
    stats.record_decode_time(t2 - decode_start_us);
    if (!traced_first_decode_) {
        traced_first_decode_ = true;
        trace_(fmt::format("first_decode frame_id={}", shown.frame_id));
    }
    pending_ = std::move(shown);
    active.decode_errors = 0;
}

Status RenderLoop::redraw() {
    const uint64_t size = window_->client_size();
    const auto width = static_cast<uint32_t>(size >> 32);
    const auto height = static_cast<uint32_t>(size);
    if (width != 0 && height != 0 && BufferSize{width, height} != presenter_->back_buffer_size()) {
        if (auto resized = presenter_->resize_buffers(width, height); !resized) {
            return fail(std::move(resized.error()).context("ResizeBuffers"));
        }
    }
    if (!pending_ && last_) {
        return presenter_->blit_and_present(last_->picture, last_->width, last_->height);
    }
    return {};
}

Status RenderLoop::present() {
    if (window_->take_resize()) {
        if (auto redrawn = redraw(); !redrawn) return redrawn;
    }
    if (!pending_) return {};
    const uint64_t t0 = now();
    if (auto shown = presenter_->blit_and_present(pending_->picture, pending_->width, pending_->height); !shown) {
        return shown;
    }
    const uint64_t t1 = now();
    const uint64_t dt = t1 - t0;
    if (dt > kSlowUs) trace_(fmt::format("slow present: {} ms", dt / 1000));
    if (!traced_first_present_) {
        traced_first_present_ = true;
        trace_(fmt::format("first_present frame_id={}", pending_->frame_id));
    }
    if (active_) {
        SessionStats& stats = *active_->stream.stats;
        stats.record_present_time(dt);
        // A capture time ahead of now is a clock-offset error, not a negative latency.
        if (pending_->capture_time) stats.record_end_to_end(elapsed_us(t1, *pending_->capture_time));
        stages_.presents += 1;
        stages_.present_us += dt;
        if (pending_->capture_time) {
            stages_.capture_to_shown_us += elapsed_us(t1, *pending_->capture_time);
            stages_.shown_timed += 1;
        }
        trace_stages(t1);
        stats.frames_presented += 1;
        stats.report_presented += 1;
    }
    // The pointer mapping and the statistics follow the picture being shown.
    publish_stream_size(pending_->width, pending_->height);
    last_ = std::move(pending_);
    pending_.reset();
    return {};
}

void RenderLoop::publish_stream_size(uint32_t width, uint32_t height) {
    const uint64_t packed = pack_size(width, height);
    if (packed == published_size_) return;
    published_size_ = packed;
    window_->set_stream_size(packed);
}

void RenderLoop::trace_stages(uint64_t now_us) {
    if (stages_since_us_ == 0) stages_since_us_ = now_us;
    if (now_us - stages_since_us_ < kStagesIntervalUs) return;
    const StageSums& s = stages_;
    trace_(
        fmt::format("video stages: capture→first fragment {:.2f} ms, reassemble {:.2f} ms, queue {:.2f} ms, decode "
                    "{:.2f} ms, present {:.2f} ms, capture→shown {:.2f} ms ({} frames, {} shown)",
                    mean_ms(s.to_first_fragment_us, s.timed_frames), mean_ms(s.reassemble_us, s.frames),
                    mean_ms(s.queue_us, s.frames), mean_ms(s.decode_us, s.frames), mean_ms(s.present_us, s.presents),
                    mean_ms(s.capture_to_shown_us, s.shown_timed), s.frames, s.presents));
    stages_ = {};
    stages_since_us_ = now_us;
}

void render_thread_entry(RenderLoopSetup setup) {
    crash_state().render_tid = current_tid();
    const std::shared_ptr<RenderWindowLink> window = setup.window;
    CodecLibrary& library = setup.codec_library != nullptr ? *setup.codec_library : system_codec_library();
    auto loop = std::make_unique<RenderLoop>(std::move(setup));
    if (auto started = codec_library_startup(library); !started) {
        loop->take_fatal_path(started.error());
        return;
    }
    set_current_thread_priority(ThreadPriority::Highest);
    if (!window->stop()) loop->run();
    // The decoder and the pictures it lent out belong to the library: they go first.
    loop.reset();
    codec_library_shutdown(library);
}

}  // namespace vesko
