#include "host/pipeline.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/base/panic.h"
#include "core/base/saturate.h"
#include "core/base/thread.h"
#include "core/log/logs.h"
#include "core/protocol/messages.h"
#include "platform/codec_lock.h"

namespace vesko {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr uint64_t kMicrosPerSecond = 1'000'000;
// While the slot of the next conversion is still held, the loop looks again this often
// (at most kCreditWait in all) before it leaves the image pending.
constexpr uint64_t kSlotPollUs = 250;

uint64_t elapsed_ms(SteadyClock::time_point since) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - since).count());
}

// A side of the capture as the size rules see it: a degenerate one counts as 2.
double capture_side(int32_t side) { return side < 3 ? 2.0 : static_cast<double>(side); }

uint32_t at_least_two_even(uint32_t side) { return (side < 3 ? 2u : side) & ~1u; }

// Rounds to nearest (halves away from zero) into 0 ... 4,294,967,295.
uint32_t round_saturated(double value) {
    const double rounded = std::round(value);
    if (!(rounded > 0)) return 0;
    if (rounded >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
        return std::numeric_limits<uint32_t>::max();
    }
    return static_cast<uint32_t>(rounded);
}

}  // namespace

// ---- Sizes and rates

StreamSize fit_size(uint32_t requested_width, uint32_t requested_height, int32_t capture_width,
                    int32_t capture_height) {
    const double cw = capture_side(capture_width);
    const double ch = capture_side(capture_height);
    double width = cw;
    double height = ch;
    if (requested_width != 0 && requested_height != 0) {
        // The scale never exceeds 1, so no box, however large, makes the stream larger
        // than the display.
        const double scale =
            std::min({static_cast<double>(requested_width) / cw, static_cast<double>(requested_height) / ch, 1.0});
        width = std::trunc(cw * scale);
        height = std::trunc(ch * scale);
    }
    return StreamSize{at_least_two_even(saturate_u32(width)), at_least_two_even(saturate_u32(height))};
}

ViewportStream stream_size_for_viewport(const ViewportState& viewport, StreamSize fit, int32_t capture_width,
                                        int32_t capture_height) {
    if (!viewport.set) return ViewportStream{fit, true};
    const double cw = capture_side(capture_width);
    const double ch = capture_side(capture_height);
    double scale = static_cast<double>(fit.width) / cw;
    if (viewport.w != 0 && viewport.h != 0) {
        scale = std::min({scale, static_cast<double>(viewport.w) / cw, static_cast<double>(viewport.h) / ch});
    }
    scale = std::max(scale, static_cast<double>(kMinViewportStreamWidth) / cw);
    const uint32_t width = round_saturated(scale * cw) & ~1u;
    const uint32_t height = round_saturated(ch * static_cast<double>(width) / cw) & ~1u;

    ViewportStream out;
    out.at_fit = width >= fit.width && height >= fit.height;
    // Whatever the window says, the stream stays within the fit size and the encoder's
    // smallest picture.
    out.size =
        StreamSize{at_least_two_even(std::min(width, fit.width)), at_least_two_even(std::min(height, fit.height))};
    return out;
}

bool resize_wanted(StreamSize current, const ViewportStream& next) {
    if (next.at_fit) return next.size != current;
    const uint32_t step =
        current.width > next.size.width ? current.width - next.size.width : next.size.width - current.width;
    return step >= std::max(kMinResizeStepPixels, current.width / 20);
}

uint32_t encoder_bitrate_kbps(uint32_t target_kbps, StreamSize stream, StreamSize fit) {
    const uint64_t stream_area = uint64_t{stream.width} * stream.height;
    const uint64_t fit_area = std::max<uint64_t>(uint64_t{fit.width} * fit.height, 1);
    const double share = std::sqrt(static_cast<double>(stream_area) / static_cast<double>(fit_area));
    const double factor = std::min(1.0, std::max(0.5, share));
    return saturate_u32(std::max(static_cast<double>(kMinEncoderKbps), static_cast<double>(target_kbps) * factor));
}

uint32_t minimized_bitrate_kbps(uint32_t encoder_kbps, uint32_t fps) {
    const uint64_t scaled = uint64_t{encoder_kbps} * kMinimizedFps / std::max<uint32_t>(fps, 1);
    return static_cast<uint32_t>(
        std::min<uint64_t>(std::max<uint64_t>(kMinEncoderKbps, scaled), std::numeric_limits<uint32_t>::max()));
}

uint64_t frame_interval_us(uint32_t fps) { return kMicrosPerSecond / std::max<uint32_t>(fps, 1); }

uint64_t next_frame_deadline(uint64_t now_us, uint64_t interval_us) {
    return now_us + interval_us - std::min(interval_us / 8, kMaxDeadlineLeadUs);
}

std::string viewport_debug_text(const ViewportState& viewport) {
    if (!viewport.set) return "None";
    return fmt::format("Some(({}, {}))", viewport.w, viewport.h);
}

PipelineCounters read_pipeline_counters(const SessionControl& control, const UdpTransport& transport) {
    PipelineCounters c;
    c.frames_captured = control.frames_captured.load();
    c.frames_encoded = control.stats->frames.load();
    c.keyframes = control.stats->keyframes.load();
    c.encode_latency_sum_us = control.stats->encode_latency_sum_us.load();
    c.frames_sent = transport.frames_sent.load();
    c.bytes_sent = transport.bytes_sent.load();
    c.fragments_resent = transport.fragments_resent.load();
    c.resends_skipped = transport.resends_skipped.load();
    c.send_latency_sum_us = transport.latency_sum_us.load();
    c.send_time_sum_us = transport.send_time_sum_us.load();
    return c;
}

PipelineCounters counter_delta(const PipelineCounters& later, const PipelineCounters& earlier) {
    PipelineCounters d;
    d.frames_captured = sat_sub(later.frames_captured, earlier.frames_captured);
    d.frames_encoded = sat_sub(later.frames_encoded, earlier.frames_encoded);
    d.keyframes = sat_sub(later.keyframes, earlier.keyframes);
    d.encode_latency_sum_us = sat_sub(later.encode_latency_sum_us, earlier.encode_latency_sum_us);
    d.frames_sent = sat_sub(later.frames_sent, earlier.frames_sent);
    d.bytes_sent = sat_sub(later.bytes_sent, earlier.bytes_sent);
    d.fragments_resent = sat_sub(later.fragments_resent, earlier.fragments_resent);
    d.resends_skipped = sat_sub(later.resends_skipped, earlier.resends_skipped);
    d.send_latency_sum_us = sat_sub(later.send_latency_sum_us, earlier.send_latency_sum_us);
    d.send_time_sum_us = sat_sub(later.send_time_sum_us, earlier.send_time_sum_us);
    d.due_sum_us = sat_sub(later.due_sum_us, earlier.due_sum_us);
    d.copy_sum_us = sat_sub(later.copy_sum_us, earlier.copy_sum_us);
    d.copies = sat_sub(later.copies, earlier.copies);
    d.convert_sum_us = sat_sub(later.convert_sum_us, earlier.convert_sum_us);
    d.conversions = sat_sub(later.conversions, earlier.conversions);
    return d;
}

std::string statistics_line(StreamSize stream, const PipelineCounters& delta, double seconds, uint32_t bitrate_kbps) {
    const double s = seconds > 0 ? seconds : 1.0;
    const auto per_second = [s](uint64_t count) { return static_cast<double>(count) / s; };
    const double encode_ms = static_cast<double>(delta.encode_latency_sum_us) /
                             static_cast<double>(std::max<uint64_t>(delta.frames_encoded, 1)) / 1000.0;
    const double send_ms = static_cast<double>(delta.send_latency_sum_us) /
                           static_cast<double>(std::max<uint64_t>(delta.frames_sent, 1)) / 1000.0;
    return fmt::format(
        "{}x{} capture {:.0f} fps | encode {:.0f} fps avg {:.1f} ms (key {}) | capture→send {:.1f} ms | send {:.1f} "
        "Mbit/s, retx {} (dup {}), target {} Mbit/s",
        stream.width, stream.height, per_second(delta.frames_captured), per_second(delta.frames_encoded), encode_ms,
        delta.keyframes, send_ms, static_cast<double>(delta.bytes_sent) * 8.0 / s / 1e6, delta.fragments_resent,
        delta.resends_skipped, bitrate_kbps / 1000);
}

std::string stages_line(const PipelineCounters& delta) {
    const auto mean_ms = [](uint64_t sum_us, uint64_t count) {
        return static_cast<double>(sum_us) / static_cast<double>(std::max<uint64_t>(count, 1)) / 1000.0;
    };
    return fmt::format(
        "stages: due {:.2f} ms, copy {:.2f} ms, convert {:.2f} ms, encode {:.2f} ms, capture→send {:.2f} ms, send "
        "{:.2f} ms ({} "
        "frames, {} desktop copies)",
        mean_ms(delta.due_sum_us, delta.copies), mean_ms(delta.copy_sum_us, delta.copies),
        mean_ms(delta.convert_sum_us, delta.conversions), mean_ms(delta.encode_latency_sum_us, delta.frames_encoded),
        mean_ms(delta.send_latency_sum_us, delta.frames_sent), mean_ms(delta.send_time_sum_us, delta.frames_sent),
        delta.frames_sent, delta.copies);
}

// ---- One pipeline at a time

std::chrono::milliseconds PipelineGate::enter() {
    const auto start = SteadyClock::now();
    bool gave_up = false;
    {
        std::unique_lock lock(mutex_);
        while (active_) {
            const auto waited = SteadyClock::now() - start;
            if (waited >= max_wait_) {
                gave_up = true;
                break;
            }
            closed_.wait_for(lock, std::chrono::ceil<std::chrono::milliseconds>(max_wait_ - waited));
        }
        active_ = true;
    }
    if (gave_up) log_line("previous video pipeline still closing after 3 s; starting anyway");
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
}

void PipelineGate::mark_pipeline_closed() {
    {
        std::lock_guard lock(mutex_);
        active_ = false;
    }
    closed_.notify_all();
}

bool PipelineGate::active() const {
    std::lock_guard lock(mutex_);
    return active_;
}

PipelineGate& pipeline_gate() {
    // Never destroyed: a detached "host-video" may still close its run while the process exits.
    static auto* gate = new PipelineGate;
    return *gate;
}

void mark_pipeline_closed() { pipeline_gate().mark_pipeline_closed(); }

PipelineServices default_pipeline_services() {
    return PipelineServices{
        default_capture_services(), system_encoders(), system_codec_library(), system_time(), pipeline_gate(), {}};
}

// ---- The frame loop

FrameLoop::FrameLoop(Config config, DesktopCapture& capture, EncoderEnumerator& encoders, TimeSource& time)
    : control_(std::move(config.control)),
      transport_(std::move(config.transport)),
      session_id_(config.session_id),
      requested_width_(config.requested_width),
      requested_height_(config.requested_height),
      codec_wish_(config.codec),
      capture_(&capture),
      encoders_(&encoders),
      time_(&time),
      frame_ids_(make_frame_id_counter()),
      sink_(std::move(config.sink)) {}

FrameLoop::~FrameLoop() { close_encoder(); }

Result<FrameLoop> FrameLoop::open(Config config, DesktopCapture& capture, EncoderEnumerator& encoders,
                                  TimeSource& time) {
    FrameLoop loop(std::move(config), capture, encoders, time);
    SessionControl& control = *loop.control_;
    const int32_t cw = capture.output_width();
    const int32_t ch = capture.output_height();
    loop.fit_ = fit_size(loop.requested_width_, loop.requested_height_, cw, ch);
    loop.stream_ = stream_size_for_viewport(control.viewport(), loop.fit_, cw, ch).size;
    const uint32_t kbps = encoder_bitrate_kbps(control.bitrate_kbps.load(), loop.stream_, loop.fit_);

    const auto start = SteadyClock::now();
    auto encoder = open_video_encoder(encoders, capture.vendor_id(), loop.stream_.width, loop.stream_.height,
                                      control.fps, kbps, loop.codec_wish_, loop.frame_ids_, loop.sink_, control.stats);
    if (!encoder) return fail(std::move(encoder.error()));
    loop.encoder_open_ms_ = elapsed_ms(start);
    loop.encoder_.emplace(std::move(*encoder));
    control.video_scale.store(static_cast<float>(loop.stream_.width) / static_cast<float>(std::max(cw, 1)));
    return loop;
}

void FrameLoop::close_encoder() {
    if (!encoder_) return;
    encoder_shutdown(std::move(*encoder_));
    encoder_.reset();
}

void FrameLoop::begin() {
    const uint64_t now = time_->now_us();
    next_deadline_us_ = now;
    baseline_ = read_pipeline_counters(*control_, *transport_);
    baseline_us_ = now;
    if (control_->telemetry) controller_.emplace(control_->bitrate_kbps.load(), control_->max_bitrate_kbps, now);
}

Status FrameLoop::run() {
    while (!control_->stop.load()) {
        if (auto passed = run_pass(); !passed) return passed;
    }
    return {};
}

uint32_t FrameLoop::pass_fps() const {
    return control_->viewer_minimized.load() ? kMinimizedFps : std::max<uint32_t>(control_->fps, 1);
}

uint32_t FrameLoop::current_encoder_kbps() const {
    return encoder_bitrate_kbps(control_->bitrate_kbps.load(), stream_, fit_);
}

size_t FrameLoop::pictures_in_flight() const {
    return static_cast<size_t>(
        std::count_if(submitted_.begin(), submitted_.end(), [](const auto& lease) { return !lease.expired(); }));
}

Status FrameLoop::run_pass() {
    if (auto resized = resize_step(); !resized) return resized;
    VESKO_ASSERT(encoder_.has_value());
    minimized_step();
    const uint64_t interval_us = frame_interval_us(pass_fps());
    if (controller_) adaptation_step();

    if (frame_due_) {
        // Nothing needs looking at before the deadline: the copy made then takes every
        // change presented until then.
        const uint64_t left_us = sat_sub(next_deadline_us_, time_->now_us());
        if (left_us > 0) time_->sleep_us(std::min<uint64_t>(left_us, uint64_t{kIdleCaptureTimeoutMs} * 1000));
    } else {
        auto changed = capture_->wait_for_change(kIdleCaptureTimeoutMs);
        if (!changed) return fail(std::move(changed.error()));
        if (*changed) {
            control_->frames_captured.fetch_add(1);
            frame_due_ = true;
            change_seen_us_ = time_->now_us();
        }
    }
    if (control_->keyframe_wanted.exchange(false)) {
        encoder_->request_keyframe();
        // A keyframe request on a still desktop re-encodes the last image.
        if (!frame_due_ && capture_->copy_texture() != nullptr) frame_due_ = true;
    }
    if (!frame_due_) return {};

    auto submitted = submit_pending(interval_us);
    if (!submitted) return fail(std::move(submitted.error()));
    if (!*submitted) return {};
    statistics_step();
    return {};
}

Status FrameLoop::resize_step() {
    if (!control_->resize_pending.load()) return {};
    const uint64_t now = time_->now_us();
    if (last_resize_us_ && now - *last_resize_us_ < kResizeSpacingUs) return {};
    // Cleared before the viewport is read: a newer viewport marks the resize again.
    control_->resize_pending.store(false);
    const ViewportState viewport = control_->viewport();
    const ViewportStream next =
        stream_size_for_viewport(viewport, fit_, capture_->output_width(), capture_->output_height());
    if (!resize_wanted(stream_, next)) return {};
    return resize_to(next.size, viewport);
}

Status FrameLoop::resize_to(StreamSize next, const ViewportState& viewport) {
    const VideoCodec was = encoder_ ? encoder_->codec : VideoCodec::H264;
    close_encoder();
    const uint32_t first_frame_id = frame_ids_->load();
    const uint32_t fps = control_->viewer_minimized.load() ? kMinimizedFps : control_->fps;
    const uint32_t kbps = encoder_bitrate_kbps(control_->bitrate_kbps.load(), next, fit_);
    auto encoder = open_video_encoder(*encoders_, capture_->vendor_id(), next.width, next.height, fps, kbps, was,
                                      frame_ids_, sink_, control_->stats);
    if (!encoder) return fail(std::move(encoder.error()));
    encoder_.emplace(std::move(*encoder));

    StreamResize message;
    message.width = saturate_u16(next.width);
    message.height = saturate_u16(next.height);
    message.first_frame_id = first_frame_id;
    (void)control_->send_control_message(StreamResize::kType, encode(message));
    log_line(fmt::format("stream {}x{} -> {}x{} (window {})", stream_.width, stream_.height, next.width, next.height,
                         viewport_debug_text(viewport)));

    stream_ = next;
    control_->video_scale.store(static_cast<float>(next.width) /
                                static_cast<float>(std::max(capture_->output_width(), 1)));
    last_resize_us_ = time_->now_us();
    // The new encoder starts with a keyframe; the last image makes it at once.
    if (capture_->copy_texture() != nullptr) frame_due_ = true;
    minimized_seen_ = false;
    return {};
}

void FrameLoop::minimized_step() {
    const bool minimized = control_->viewer_minimized.load();
    if (minimized == minimized_seen_) return;
    minimized_seen_ = minimized;
    const uint32_t kbps = current_encoder_kbps();
    if (minimized) {
        encoder_->set_frame_duration(frame_duration_for(kMinimizedFps));
        encoder_->set_mean_bitrate(bits_per_second(minimized_bitrate_kbps(kbps, control_->fps)));
        log_line("viewer minimized: 10 fps");
    } else {
        encoder_->set_frame_duration(frame_duration_for(std::max<uint32_t>(control_->fps, 1)));
        encoder_->set_mean_bitrate(bits_per_second(kbps));
        log_line("viewer restored");
    }
}

void FrameLoop::adaptation_step() {
    for (const ViewerReportSample& report : transport_->take_viewer_reports()) {
        if (report.session_id != session_id_) continue;
        const uint64_t now = time_->now_us();
        const uint64_t bytes_sent = transport_->bytes_sent.load();
        if (auto change = controller_->on_report(report, now, bytes_sent)) apply_bitrate(*change);
    }
}

void FrameLoop::apply_bitrate(const BitrateChange& change) {
    const uint32_t old_kbps = control_->bitrate_kbps.exchange(change.kbps);
    // While minimized only the target moves; restoring applies it.
    if (!control_->viewer_minimized.load()) {
        encoder_->set_frame_duration(frame_duration_for(pass_fps()));
        encoder_->set_mean_bitrate(bits_per_second(current_encoder_kbps()));
    }
    log_line(bitrate_change_line(old_kbps, change.kbps, change.reason));
    StreamTargets targets;
    targets.reason = StreamTargets::kReasonAdaptation;
    targets.fps = saturate_u16(control_->fps);
    targets.kbps = change.kbps;
    targets.revision = ++targets_revision_;
    (void)control_->send_control_message(StreamTargets::kType, encode(targets));
}

bool FrameLoop::ring_slot_free() {
    // The conversion about to run writes the slot of the picture kMaxPicturesInFlight
    // submits back, the front of the list once it is full.
    const auto slot_free = [this] { return submitted_.size() < kMaxPicturesInFlight || submitted_.front().expired(); };
    const uint64_t wait_us = std::chrono::duration_cast<std::chrono::microseconds>(kCreditWait).count();
    for (uint64_t waited = 0; !slot_free(); waited += kSlotPollUs) {
        if (waited >= wait_us) return false;
        time_->sleep_us(kSlotPollUs);
    }
    return true;
}

Result<bool> FrameLoop::submit_pending(uint64_t interval_us) {
    if (time_->now_us() < next_deadline_us_) return false;
    if (encoder_->credits() == 0 && !encoder_->wait_for_credit(kCreditWait)) return false;
    if (!ring_slot_free()) return false;

    auto copied = capture_->copy_changes();
    if (!copied) return fail(std::move(copied.error()));
    if (!*copied) {
        // Capture is lost (or has no image yet): there is nothing to send until it resumes.
        frame_due_ = false;
        return false;
    }
    control_->frames_captured.fetch_add((*copied)->changes_found);
    if ((*copied)->changed) {
        copy_sum_us_ += (*copied)->copy_us;
        due_sum_us_ += change_seen_us_ ? sat_sub((*copied)->time_us, *change_seen_us_) : 0;
        ++copies_;
    }
    change_seen_us_.reset();
    const uint64_t convert_start = time_->now_us();
    auto picture = capture_->convert_to_nv12(stream_.width, stream_.height);
    if (!picture) return fail(std::move(picture.error()));
    convert_sum_us_ += sat_sub(time_->now_us(), convert_start);
    ++conversions_;
    submitted_.push_back(picture->lease);
    if (submitted_.size() > kMaxPicturesInFlight) submitted_.pop_front();
    if (auto sent = encoder_->shared->submit(*picture, (*copied)->time_us); !sent) {
        return fail(std::move(sent.error()));
    }
    // The deadlines keep to a grid a thirty-second short of the interval while frames come
    // on time, and a late one starts the grid again from its copy (less the usual lead).
    // The short grid creeps towards the desktop's own changes until they come just after
    // a deadline, and stays there. Counting every deadline from the submit, as before,
    // stretched each interval by the copy, the conversion and the hand-off (about 2 ms,
    // more under load): the loop then ran slower than a 60 Hz desktop and slid through
    // every phase of it, so that a change waited 0-15 ms (6 ms on average, measured) for
    // its deadline. A grid of whole intervals kept whatever phase it started in (4.5 ms on
    // average, measured), and counting from the copy alone let a desktop changing at
    // 240 Hz through at 65 fps; this grid holds such a desktop to 62 fps at most.
    const uint64_t grid_us = interval_us - interval_us / 32;
    next_deadline_us_ = std::max(next_frame_deadline((*copied)->time_us, interval_us), next_deadline_us_ + grid_us);
    picture->lease.reset();
    frame_due_ = false;
    return true;
}

void FrameLoop::statistics_step() {
    const uint64_t now = time_->now_us();
    const uint64_t elapsed_us = sat_sub(now, baseline_us_);
    if (elapsed_us / kMicrosPerSecond < kStatisticsIntervalUs / kMicrosPerSecond) return;
    PipelineCounters current = read_pipeline_counters(*control_, *transport_);
    current.due_sum_us = due_sum_us_;
    current.copy_sum_us = copy_sum_us_;
    current.copies = copies_;
    current.convert_sum_us = convert_sum_us_;
    current.conversions = conversions_;
    const PipelineCounters delta = counter_delta(current, baseline_);
    log_line(statistics_line(stream_, delta, static_cast<double>(elapsed_us) / 1e6, control_->bitrate_kbps.load()));
    log_line(stages_line(delta));
    baseline_ = current;
    baseline_us_ = now;
}

// ---- The pipeline

namespace {

// Pairs a successful codec library start with its stop.
class CodecLibraryRun {
public:
    explicit CodecLibraryRun(CodecLibrary& library) : library_(library) {}
    CodecLibraryRun(const CodecLibraryRun&) = delete;
    CodecLibraryRun& operator=(const CodecLibraryRun&) = delete;
    ~CodecLibraryRun() { codec_library_shutdown(library_); }

private:
    CodecLibrary& library_;
};

void reply_error(PipelineInputs& inputs, Error error) { (void)inputs.reply.send(fail(std::move(error))); }

// Everything between the gate and mark_pipeline_closed.
void run_pipeline(PipelineInputs& inputs, const PipelineServices& services, std::chrono::milliseconds waited) {
    if (auto started = codec_library_startup(services.codec_library); !started) {
        return reply_error(inputs, std::move(started.error()));
    }
    const CodecLibraryRun codec_library(services.codec_library);
    SessionControl& control = *inputs.control;
    if (control.stop.load()) return reply_error(inputs, Error("session replaced while waiting"));

    set_current_thread_priority(ThreadPriority::Highest);
    FrameSink sink = services.frame_sink ? services.frame_sink(inputs.transport, inputs.session_id)
                                         : transport_frame_sink(inputs.transport, inputs.session_id);

    const auto capture_start = SteadyClock::now();
    std::optional<DesktopCapture> capture;
    {
        auto opened = open_capture(inputs.display, services.capture);
        if (!opened) return reply_error(inputs, std::move(opened.error()));
        capture.emplace(std::move(*opened));
    }
    const uint64_t capture_ms = elapsed_ms(capture_start);

    FrameLoop::Config config;
    config.control = inputs.control;
    config.transport = inputs.transport;
    config.session_id = inputs.session_id;
    config.requested_width = inputs.requested_width;
    config.requested_height = inputs.requested_height;
    config.codec = inputs.codec;
    config.sink = std::move(sink);
    auto loop = FrameLoop::open(std::move(config), *capture, services.encoders, services.time);
    if (!loop) {
        capture.reset();
        return reply_error(inputs, std::move(loop.error()));
    }

    log_line(fmt::format("pipeline ready: waited {} ms for the previous one, capture {} ms ({}), encoder {} ms",
                         waited.count(), capture_ms, capture->open_timing(), loop->encoder_open_ms()));
    PipelineReady ready;
    ready.encoder_name = loop->encoder()->name;
    ready.adapter_name = capture->adapter_name();
    ready.width = loop->stream().width;
    ready.height = loop->stream().height;
    ready.codec = loop->encoder()->codec;
    (void)inputs.reply.send(std::move(ready));

    Status ended;
    if (!control.stop.load()) {
        loop->begin();
        ended = loop->run();
    }
    if (!ended) {
        log_line(fmt::format("video pipeline stopped: {:#}", ended.error()));
        control.store_end_reason(fmt::format("video pipeline: {}", ended.error()));
        // The session's read fails on the shut connection and ends with the reason above.
        control.shutdown_connection();
    }

    const auto closing = SteadyClock::now();
    loop->close_encoder();
    capture.reset();
    if (const uint64_t ms = elapsed_ms(closing); ms > kSlowCloseLogMs) {
        log_line(fmt::format("video pipeline closed in {} ms", ms));
    }
}

}  // namespace

void video_pipeline(PipelineInputs inputs, const PipelineServices& services) {
    const std::chrono::milliseconds waited = services.gate.enter();
    run_pipeline(inputs, services, waited);
    services.gate.mark_pipeline_closed();
    // The reply's sending end and the other inputs go only now.
}

void video_thread_entry(PipelineInputs inputs) {
    // Never destroyed, like the gate: detached pipelines use them up to the process's end.
    static const auto* services = new PipelineServices(default_pipeline_services());
    video_pipeline(std::move(inputs), *services);
}

}  // namespace vesko
