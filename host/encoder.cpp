#include "host/encoder.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/base/clock.h"
#include "core/base/thread.h"
#include "core/log/logs.h"
#include "platform/codec_library.h"

namespace vesko {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kTicksPerSecond = 10'000'000;  // sample times are 100-ns units
constexpr uint64_t kGopSeconds = 600;             // keyframes come on request, not by the clock
constexpr uint32_t kProfileH264High = 100;
constexpr uint32_t kProfileHevcMain = 1;
constexpr auto kDrainWait = std::chrono::milliseconds(500);
constexpr auto kExitWait = std::chrono::milliseconds(2000);
constexpr int64_t kQuietCloseMs = 200;
// Submit times kept to match outputs to their pictures; older ones have long come out.
constexpr size_t kSubmitTimesKept = 32;
// Capture times beyond this would overflow the sample time; no clock gets there.
constexpr uint64_t kMaxCaptureUs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 20;

constexpr const char* kAllEncodersFailed = "硬件编码器都无法使用：";
constexpr const char* kNoEncoder = "这台电脑没有可用的硬件视频编码器";

bool is_random_access(uint8_t type, VideoCodec codec) {
    return codec == VideoCodec::Hevc ? (type >= 16 && type <= 21) : type == 5;
}
bool is_sequence_parameter_set(uint8_t type, VideoCodec codec) {
    return codec == VideoCodec::Hevc ? type == 33 : type == 7;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

// Configures and starts one candidate; on any failure the transform is shut down.
Result<std::shared_ptr<EncoderTransform>> open_candidate(EncoderCandidate& candidate, VideoCodec codec, uint32_t width,
                                                         uint32_t height, uint32_t fps, uint32_t kbps) {
    auto activated = candidate.activate();
    if (!activated) return fail(std::move(activated.error()));
    std::shared_ptr<EncoderTransform> transform = std::move(*activated);

    auto start = [&]() -> Status {
        CodecSettings* codec_api = transform->codec_api();
        if (codec_api != nullptr) configure_encoder(*codec_api, fps, kbps);
        MediaType output = encoder_media_type(media_subtype_of(codec), width, height, fps);
        output.avg_bitrate = bits_per_second(kbps);
        output.profile = codec == VideoCodec::Hevc ? kProfileHevcMain : kProfileH264High;
        if (auto set = transform->set_output_type(output); !set) {
            return fail(std::move(set.error()).context("SetOutputType"));
        }
        if (auto set = transform->set_input_type(encoder_media_type(MediaSubtype::Nv12, width, height, fps)); !set) {
            return fail(std::move(set.error()).context("SetInputType (NV12)"));
        }
        // Some encoders reset their codec values when the types are set.
        if (codec_api != nullptr) configure_encoder(*codec_api, fps, kbps);
        if (auto begun = transform->send_message(TransformMessage::BeginStreaming); !begun) return begun;
        return transform->send_message(TransformMessage::StartOfStream);
    };
    if (auto started = start(); !started) {
        transform->shutdown();
        return fail(std::move(started.error()));
    }
    return transform;
}

bool wait_for_exit(Receiver<EventThreadExit>& exit_receiver, std::chrono::milliseconds timeout) {
    if (!exit_receiver.valid()) return true;
    const auto received = exit_receiver.recv_timeout(timeout);
    return !received && received.error() == RecvError::Disconnected;
}

}  // namespace

std::shared_ptr<FrameIdCounter> make_frame_id_counter() { return std::make_shared<FrameIdCounter>(1); }

uint32_t WakeWord::load() const {
    std::lock_guard lock(mutex_);
    return value_;
}

void WakeWord::increment_and_wake_all() {
    {
        std::lock_guard lock(mutex_);
        ++value_;
    }
    changed_.notify_all();
}

bool WakeWord::wait_for_change(uint32_t seen, std::chrono::microseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return value_ != seen; });
}

VideoEncoder& VideoEncoder::operator=(VideoEncoder&& other) noexcept {
    if (this != &other) {
        if (shared) encoder_shutdown(std::move(*this));
        name = std::move(other.name);
        codec = other.codec;
        width = other.width;
        height = other.height;
        shared = std::move(other.shared);
        exit_receiver = std::move(other.exit_receiver);
    }
    return *this;
}

VideoEncoder::~VideoEncoder() {
    if (shared) encoder_shutdown(std::move(*this));
}

void VideoEncoder::set_frame_duration(uint64_t duration_100ns) { shared->set_frame_duration(duration_100ns); }

void VideoEncoder::set_mean_bitrate(uint32_t bits_per_second) { shared->set_mean_bitrate(bits_per_second); }

void VideoEncoder::request_keyframe() { shared->request_keyframe(); }

uint32_t VideoEncoder::credits() const { return shared->credits(); }

bool VideoEncoder::wait_for_credit(std::chrono::microseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const uint32_t seen = shared->credit_wake().load();
        if (credits() > 0) return true;
        if (shared->draining()) return false;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        shared->credit_wake().wait_for_change(seen,
                                              std::chrono::duration_cast<std::chrono::microseconds>(deadline - now));
    }
}

EncoderShared::EncoderShared(std::shared_ptr<EncoderTransform> transform, VideoCodec codec, uint64_t frame_duration,
                             std::shared_ptr<FrameIdCounter> frame_id_counter, std::shared_ptr<EncoderStats> stats,
                             FrameSink sink)
    : sink_(std::move(sink)),
      transform_(std::move(transform)),
      codec_api_(transform_->codec_api()),
      codec_(codec),
      frame_id_counter_(std::move(frame_id_counter)),
      stats_(std::move(stats)),
      frame_duration_(frame_duration) {}

void EncoderShared::set_mean_bitrate(uint32_t bits_per_second) {
    if (codec_api_ != nullptr) set_codec_value(*codec_api_, CodecProperty::MeanBitRate, bits_per_second);
}

uint32_t EncoderShared::credits() const {
    std::lock_guard lock(credits_mutex_);
    return credits_;
}

void EncoderShared::handle_output() {
    Result<std::optional<OutputSample>> output = [&] {
        std::lock_guard lock(process_lock_);
        return transform_->process_output();
    }();
    if (!output) {
        if (!draining_.load()) {
            log_line(fmt::format("encoder output: {:#}", std::move(output.error()).context("ProcessOutput")));
        }
        return;
    }
    if (!output->has_value() || draining_.load()) return;
    OutputSample& sample = **output;
    if (sample.data.empty()) return;

    const int64_t time = sample.time;
    std::vector<uint8_t> data = std::move(sample.data);
    const std::vector<uint8_t> types = annexb_nal_types(data, codec_);
    const bool keyframe = sample.clean_point || std::any_of(types.begin(), types.end(), [&](uint8_t type) {
                              return is_random_access(type, codec_);
                          });
    if (keyframe && std::none_of(types.begin(), types.end(),
                                 [&](uint8_t type) { return is_sequence_parameter_set(type, codec_); })) {
        if (auto header = transform_->sequence_header(); header && !header->empty()) {
            data.insert(data.begin(), header->begin(), header->end());
        }
    }

    std::optional<uint64_t> latency;
    {
        std::lock_guard lock(submit_times_mutex_);
        auto& times = submit_times_;
        while (!times.empty() && times.front().sample_time < time) times.pop_front();
        if (!times.empty() && times.front().sample_time == time) {
            const uint64_t now = now_micros();
            const uint64_t submitted = times.front().submitted_us;
            latency = now >= submitted ? now - submitted : 0;
        }
    }
    if (stats_) {
        stats_->frames.fetch_add(1);
        if (keyframe) stats_->keyframes.fetch_add(1);
        if (latency) stats_->encode_latency_sum_us.fetch_add(*latency);
    }
    const uint32_t frame_id = frame_id_counter_ ? frame_id_counter_->fetch_add(1) : 0;
    if (!sink_) return;
    sink_(EncodedFrame{std::move(data), time > 0 ? static_cast<uint64_t>(time) / 10 : 0, frame_id, keyframe});
}

uint64_t frame_duration_for(uint32_t fps) { return kTicksPerSecond / std::max<uint32_t>(fps, 1); }

uint32_t bits_per_second(uint64_t kbps) {
    constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
    return kbps > kMax / 1000 ? static_cast<uint32_t>(kMax) : static_cast<uint32_t>(kbps * 1000);
}

std::vector<std::shared_ptr<EncoderCandidate>> find_video_encoders(EncoderEnumerator& encoders, VideoCodec codec) {
    std::vector<std::shared_ptr<EncoderCandidate>> found = encoders.find(codec);
    std::erase(found, nullptr);
    return found;
}

bool encoder_vendor_rank(const EncoderCandidate& candidate, std::string_view vendor) {
    return candidate.hardware_vendor_id() != vendor;
}

std::vector<EncoderAttempt> encoder_attempts(EncoderEnumerator& encoders, std::string_view vendor, VideoCodec wished) {
    std::vector<VideoCodec> codecs{VideoCodec::H264};
    if (wished == VideoCodec::Hevc) codecs.insert(codecs.begin(), VideoCodec::Hevc);
    std::vector<EncoderAttempt> hardware;
    std::vector<EncoderAttempt> software;
    for (const VideoCodec codec : codecs) {
        std::vector<std::shared_ptr<EncoderCandidate>> candidates = find_video_encoders(encoders, codec);
        std::stable_sort(candidates.begin(), candidates.end(), [&](const auto& a, const auto& b) {
            return encoder_vendor_rank(*a, vendor) < encoder_vendor_rank(*b, vendor);
        });
        for (auto& candidate : candidates) {
            auto& list = candidate->hardware() ? hardware : software;
            list.push_back(EncoderAttempt{codec, std::move(candidate)});
        }
    }
    // Software HEVC cannot keep a live stream at its rate on the processors a desktop
    // shares with it. bench/encode_bench, both at ultrafast with 4 threads, medians of 3
    // runs: libx265 44.3 ms a frame at 3840x2160 (a 60 fps frame lasts 16.7 ms) and
    // 13.3 ms at 1920x1080 (a 120 fps frame lasts 8.3 ms), libx264 7.1 and 2.1 ms; a 4K
    // stream asked at 60 fps ran at 20 fps with libx265. libx265 stays the fallback
    // for a libavcodec without libx264.
    std::stable_partition(software.begin(), software.end(),
                          [](const EncoderAttempt& attempt) { return attempt.codec == VideoCodec::H264; });
    hardware.insert(hardware.end(), std::make_move_iterator(software.begin()), std::make_move_iterator(software.end()));
    return hardware;
}

Result<VideoEncoder> open_video_encoder(EncoderEnumerator& encoders, uint32_t vendor_id, uint32_t width,
                                        uint32_t height, uint32_t fps, uint32_t kbps, VideoCodec wished,
                                        std::shared_ptr<FrameIdCounter> frame_id_counter, FrameSink sink,
                                        std::shared_ptr<EncoderStats> stats) {
    set_codec_library_log(enc_debug_once() ? &log_line_str : nullptr);
    std::vector<std::string> failures;
    std::shared_ptr<EncoderTransform> transform;
    std::string name;
    VideoCodec codec = VideoCodec::H264;
    for (const EncoderAttempt& attempt : encoder_attempts(encoders, vendor_text(vendor_id), wished)) {
        std::string candidate_name = attempt.candidate->friendly_name();
        auto opened = open_candidate(*attempt.candidate, attempt.codec, width, height, fps, kbps);
        if (opened) {
            transform = std::move(*opened);
            name = std::move(candidate_name);
            codec = attempt.codec;
            break;
        }
        failures.push_back(fmt::format("{}: {:#}", candidate_name, opened.error()));
    }
    if (!transform) {
        if (!failures.empty()) return fail(kAllEncodersFailed + join(failures, "; "));
        return fail(kNoEncoder);
    }

    auto shared = std::make_shared<EncoderShared>(std::move(transform), codec, frame_duration_for(fps),
                                                  std::move(frame_id_counter), std::move(stats), std::move(sink));

    VideoEncoder encoder;
    encoder.name = std::move(name);
    encoder.codec = codec;
    encoder.width = width;
    encoder.height = height;
    encoder.shared = shared;
    auto [exit_sender, exit_receiver] = make_channel<EventThreadExit>();
    encoder.exit_receiver = std::move(exit_receiver);

    // Never joined: closing learns of its end through the exit channel and waits a bounded time.
    auto thread = spawn_thread("host-enc-events", ThreadPriority::Normal,
                               [shared = std::move(shared), exit_sender = std::move(exit_sender)]() mutable {
                                   EncoderShared::run_events(std::move(shared), std::move(exit_sender));
                               });
    if (!thread) {
        Error error = encoder_thread_error(std::move(thread.error()));
        encoder_shutdown(std::move(encoder));
        return fail(std::move(error));
    }
    thread->detach();
    log_line(fmt::format("encoder: {} {} {}x{}@{}", encoder.name, codec_label(encoder.codec), width, height, fps));
    return encoder;
}

void configure_encoder(CodecSettings& codec_api, uint32_t fps, uint32_t kbps) {
    const uint64_t gop = std::max<uint64_t>(fps, 1) * kGopSeconds;
    set_codec_value(codec_api, CodecProperty::LowLatencyMode, 1);
    set_codec_value(codec_api, CodecProperty::RateControlMode, 0);  // constant bitrate
    set_codec_value(codec_api, CodecProperty::MeanBitRate, bits_per_second(kbps));
    set_codec_value(codec_api, CodecProperty::GopSize,
                    static_cast<uint32_t>(std::min<uint64_t>(gop, std::numeric_limits<uint32_t>::max())));
    set_codec_value(codec_api, CodecProperty::BPictureCount, 0);
}

void set_codec_value(CodecSettings& codec_api, CodecProperty property, uint32_t value) {
    const Status set = codec_api.set_value(property, value);
    if (!enc_debug_once()) return;
    const std::string set_text = set ? std::string("None") : fmt::format("Some({:#})", set.error());
    const Result<uint32_t> now = codec_api.get_value(property);
    const std::string now_text = now ? fmt::format("{}", *now) : fmt::format("get {:#}", now.error());
    log_line(fmt::format("codecapi {} set={} now={}", codec_property_name(property), set_text, now_text));
}

MediaType encoder_media_type(MediaSubtype subtype, uint32_t width, uint32_t height, uint32_t fps) {
    MediaType type;
    type.subtype = subtype;
    type.width = width;
    type.height = height;
    type.fps_num = std::max<uint32_t>(fps, 1);
    type.fps_den = 1;
    type.limited_range = true;
    type.bt709 = true;
    return type;
}

Status EncoderShared::submit(const Nv12Picture& picture, uint64_t capture_us) {
    InputSample sample;
    sample.picture = picture;
    int64_t time = static_cast<int64_t>(std::min(capture_us, kMaxCaptureUs) * 10);
    if (last_sample_time_ >= time) time = last_sample_time_ + 1;
    last_sample_time_ = time;
    sample.time = time;
    sample.duration = static_cast<int64_t>(std::min<uint64_t>(frame_duration_.load(), kMaxCaptureUs));

    if (force_keyframe_.exchange(false) && codec_api_ != nullptr) {
        set_codec_value(*codec_api_, CodecProperty::ForceKeyFrame, 1);
    }
    {
        std::lock_guard lock(credits_mutex_);
        if (credits_ == 0) return fail("encoder did not ask for input");
        --credits_;
    }
    {
        std::lock_guard lock(submit_times_mutex_);
        submit_times_.push_back({time, now_micros()});
        if (submit_times_.size() > kSubmitTimesKept) submit_times_.pop_front();
    }
    std::lock_guard lock(process_lock_);
    if (enc_debug_once()) log_line(fmt::format("enc submit t={} at {}", time, now_micros()));
    if (auto processed = transform_->process_input(std::move(sample)); !processed) {
        return fail(std::move(processed.error()).context("encoder ProcessInput"));
    }
    return {};
}

void EncoderShared::run_events(std::shared_ptr<EncoderShared> shared, Sender<EventThreadExit> exit_sender) {
    const bool debug = enc_debug_once();
    for (;;) {
        const Result<TransformEvent> event = shared->transform_->next_event();
        if (!event || shared->closed_.load()) break;
        if (debug) log_line(fmt::format("enc event {} at {}", static_cast<uint32_t>(*event), now_micros()));
        if (*event == TransformEvent::NeedInput) {
            if (!shared->draining_.load()) {
                {
                    std::lock_guard lock(shared->credits_mutex_);
                    ++shared->credits_;
                }
                shared->credit_wake_.increment_and_wake_all();
            }
        } else if (*event == TransformEvent::HaveOutput) {
            shared->handle_output();
        } else if (*event == TransformEvent::DrainComplete) {
            break;
        }
    }
    shared.reset();
    // Dropping the last sender is what tells encoder_shutdown that this thread is done.
    Sender<EventThreadExit> done = std::move(exit_sender);
}

void EncoderShared::close(Receiver<EventThreadExit>& exit_receiver) {
    const auto start = Clock::now();
    draining_.store(true);
    credit_wake_.increment_and_wake_all();  // a submitter waiting for a credit stops waiting

    Status drain;
    {
        std::lock_guard lock(process_lock_);
        (void)transform_->send_message(TransformMessage::EndOfStream);
        drain = transform_->send_message(TransformMessage::Drain);
    }
    bool thread_ended = false;
    bool drain_done = false;
    if (drain) {
        thread_ended = wait_for_exit(exit_receiver, kDrainWait);
        drain_done = thread_ended;
    }
    closed_.store(true);
    {
        std::lock_guard lock(process_lock_);
        (void)transform_->send_message(TransformMessage::EndStreaming);
    }
    transform_->shutdown();
    if (!thread_ended) thread_ended = wait_for_exit(exit_receiver, kExitWait);

    const int64_t elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (!drain || !drain_done || !thread_ended || elapsed_ms > kQuietCloseMs) {
        const std::string drain_text = !drain       ? fmt::format("refused: {}", drain.error())
                                       : drain_done ? std::string("done")
                                                    : std::string("timed out");
        log_line(fmt::format("encoder closed in {} ms (drain {}, event thread {})", elapsed_ms, drain_text,
                             thread_ended ? "exited" : "still running"));
    }
}

void encoder_shutdown(VideoEncoder&& encoder) {
    std::shared_ptr<EncoderShared> shared = std::move(encoder.shared);
    Receiver<EventThreadExit> exit_receiver = std::move(encoder.exit_receiver);
    if (!shared) return;
    shared->close(exit_receiver);
    encoder.name.clear();
}

bool enc_debug_once() {
    static const bool debug = std::getenv("VESKO_ENC_DEBUG") != nullptr;
    return debug;
}

Error encoder_thread_error(Error error) { return std::move(error).context("encoder thread"); }

void count_encoded_frame(std::atomic<uint64_t>& counter, EncodedFrame frame) {
    counter.fetch_add(1);
    (void)frame;  // only counted
}

FrameSink counting_frame_sink(std::shared_ptr<std::atomic<uint64_t>> counter) {
    return [counter = std::move(counter)](EncodedFrame frame) { count_encoded_frame(*counter, std::move(frame)); };
}

std::vector<uint8_t> annexb_nal_types(std::span<const uint8_t> data, VideoCodec codec) {
    std::vector<uint8_t> types;
    // A four-byte start code ends in the three-byte one, so finding 00 00 01 is enough.
    for (size_t i = 0; i + 3 < data.size(); ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        const uint8_t header = data[i + 3];
        types.push_back(codec == VideoCodec::Hevc ? static_cast<uint8_t>((header >> 1) & 0x3F)
                                                  : static_cast<uint8_t>(header & 0x1F));
        i += 3;
    }
    return types;
}

}  // namespace vesko
