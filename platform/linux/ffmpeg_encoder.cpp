// libavcodec encoders as event-driven transforms.
//
// libavcodec encodes synchronously (send a frame, receive packets). The transform turns
// that into the event model of EncoderTransform: process_input() only queues the picture;
// the work happens on the thread that waits in next_event(), which encodes the queued
// picture and announces every packet as a HaveOutput event. A new NeedInput goes out as
// soon as a picture leaves the queue, so one picture can wait while another is encoded.
#include "platform/linux/ffmpeg_encoder.h"
#include "platform/linux/ffmpeg_handles.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include <fmt/format.h>

namespace vesko {

namespace {

using namespace ffmpeg;

enum class Family { Nvenc, Qsv, Vaapi, Software };

// Sample times are 100-ns units; libavcodec gets them unchanged as timestamps.
constexpr int kTicksPerSecond = 10'000'000;
// NeedInput events at the start of the stream: one picture may wait while another is encoded.
constexpr uint32_t kInitialInputRequests = 1;
// Chosen by bench/encode_bench at 1080p60 with a one-frame rate buffer, side by side on
// this machine: ultrafast with 4 slice threads took 4.6-4.8 ms a frame against
// superfast's 6.9-7.6 ms, at the same bitrate and a higher PSNR on desktop content
// (42.9 against 41.4 dB at 25 Mbit/s): its CAVLC and missing loop filter cost less
// quality than the rate control wins back from the faster analysis. CABAC on top cost
// 2-3 ms for 0.4-1.4 dB. 6 and 8 slice threads were no faster and lost bitrate and
// PSNR (a slice per thread has a smaller share of the rate buffer).
constexpr const char* kX264Preset = "ultrafast";
constexpr const char* kX265Preset = "ultrafast";
// The software encoders share the machine with the desktop's own programs and the capture's
// conversion. On a busy 15-thread machine, 4 threads per frame measured faster at 1080p and
// 2160p than 8 or one per processor: beyond that the threads mostly wait for each other.
constexpr unsigned kSoftwareThreads = 4;

unsigned software_threads() {
    const unsigned processors = std::thread::hardware_concurrency();
    return processors == 0 ? kSoftwareThreads : std::min(processors, kSoftwareThreads);
}

const char* encoder_name(Family family, VideoCodec codec) {
    const bool hevc = codec == VideoCodec::Hevc;
    switch (family) {
        case Family::Nvenc: return hevc ? "hevc_nvenc" : "h264_nvenc";
        case Family::Qsv: return hevc ? "hevc_qsv" : "h264_qsv";
        case Family::Vaapi: return hevc ? "hevc_vaapi" : "h264_vaapi";
        case Family::Software: return hevc ? "libx265" : "libx264";
    }
    return "";
}

struct PoolFree {
    void operator()(AVBufferPool* pool) const { av_buffer_pool_uninit(&pool); }
};
using PoolPtr = std::unique_ptr<AVBufferPool, PoolFree>;

class Options {
public:
    Options() = default;
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;
    ~Options() { av_dict_free(&dict_); }
    void set(const char* key, const char* value) { av_dict_set(&dict_, key, value, 0); }
    AVDictionary** get() { return &dict_; }
    // What the encoder did not take.
    std::string leftover() const {
        std::string keys;
        const AVDictionaryEntry* entry = nullptr;
        while ((entry = av_dict_get(dict_, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
            if (!keys.empty()) keys += ", ";
            keys += entry->key;
        }
        return keys;
    }

private:
    AVDictionary* dict_ = nullptr;
};

void release_lease(void* opaque, uint8_t*) { delete static_cast<std::shared_ptr<const void>*>(opaque); }

// The rate control's buffer holds one frame's worth of bits: no frame may take longer
// than one frame interval to send at the target rate.
int one_frame_buffer(int64_t bits_per_second, const AVRational& framerate) {
    const int64_t bits = bits_per_second * framerate.den / std::max(framerate.num, 1);
    return static_cast<int>(std::clamp<int64_t>(bits, 1, INT_MAX));
}

struct CodecValues {
    std::optional<uint32_t> low_latency;
    std::optional<uint32_t> rate_control;
    std::optional<uint32_t> mean_bitrate;
    std::optional<uint32_t> gop;
    std::optional<uint32_t> b_pictures;

    std::optional<uint32_t>* slot(CodecProperty property) {
        switch (property) {
            case CodecProperty::LowLatencyMode: return &low_latency;
            case CodecProperty::RateControlMode: return &rate_control;
            case CodecProperty::MeanBitRate: return &mean_bitrate;
            case CodecProperty::GopSize: return &gop;
            case CodecProperty::BPictureCount: return &b_pictures;
            case CodecProperty::ForceKeyFrame: return nullptr;
        }
        return nullptr;
    }
};

class FfmpegTransform final : public EncoderTransform, public CodecSettings {
public:
    FfmpegTransform(const AVCodec* codec, Family family, VideoCodec video_codec, std::string device)
        : codec_(codec), family_(family), video_codec_(video_codec), device_(std::move(device)) {}

    CodecSettings* codec_api() override { return this; }

    Status set_output_type(const MediaType& type) override {
        const MediaSubtype wanted = media_subtype_of(video_codec_);
        if (type.subtype != wanted) return fail("output type is not this encoder's codec");
        if (auto size = check_size(type); !size) return size;
        std::lock_guard lock(mutex_);
        if (opened_) return fail("encoder is already streaming");
        output_type_ = type;
        return {};
    }

    Status set_input_type(const MediaType& type) override {
        if (type.subtype != MediaSubtype::Nv12) return fail("input type is not NV12");
        if (auto size = check_size(type); !size) return size;
        std::lock_guard lock(mutex_);
        if (opened_) return fail("encoder is already streaming");
        if (!output_type_) return fail("no output type yet");
        if (type.width != output_type_->width || type.height != output_type_->height) {
            return fail(fmt::format("input size {}x{} differs from the output size {}x{}", type.width, type.height,
                                    output_type_->width, output_type_->height));
        }
        input_type_ = type;
        return {};
    }

    Status send_message(TransformMessage message) override {
        switch (message) {
            case TransformMessage::BeginStreaming: return open_codec();
            case TransformMessage::StartOfStream: {
                if (auto opened = open_codec(); !opened) return opened;
                std::lock_guard lock(mutex_);
                if (!streaming_ && !end_of_stream_) {
                    streaming_ = true;
                    for (uint32_t i = 0; i < kInitialInputRequests; ++i) request_input_locked();
                    work_.notify_one();
                }
                return {};
            }
            case TransformMessage::EndOfStream: {
                std::lock_guard lock(mutex_);
                end_of_stream_ = true;
                return {};
            }
            case TransformMessage::Drain: {
                std::lock_guard lock(mutex_);
                if (!opened_) return fail("encoder is not streaming");
                drain_requested_ = true;
                work_.notify_one();
                return {};
            }
            case TransformMessage::EndStreaming: {
                std::lock_guard lock(mutex_);
                streaming_ = false;
                return {};
            }
        }
        return fail("unknown message");
    }

    Result<TransformEvent> next_event() override {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (shut_down_) return fail("encoder shut down");
            if (!events_.empty()) {
                const TransformEvent event = events_.front();
                events_.pop_front();
                return event;
            }
            if (!inputs_.empty()) {
                QueuedInput input = std::move(inputs_.front());
                inputs_.pop_front();
                if (streaming_ && !end_of_stream_ && !drain_requested_) request_input_locked();
                const std::optional<int64_t> bitrate = std::exchange(pending_bitrate_, std::nullopt);
                lock.unlock();
                std::vector<Result<OutputSample>> produced;
                encode(std::move(input), bitrate, produced);
                lock.lock();
                deliver_locked(produced);
                continue;
            }
            if (drain_requested_ && !drained_) {
                lock.unlock();
                std::vector<Result<OutputSample>> produced;
                flush(produced);
                lock.lock();
                deliver_locked(produced);
                events_.push_back(TransformEvent::DrainComplete);
                drained_ = true;
                continue;
            }
            work_.wait(lock);
        }
    }

    Status process_input(InputSample sample) override {
        std::unique_lock lock(mutex_);
        if (!streaming_ || shut_down_) return fail("encoder is not streaming");
        if (end_of_stream_ || drain_requested_) return fail("encoder input has ended");
        if (requests_ == 0) return fail("input without a request");
        if (auto fits = check_picture(sample.picture); !fits) return fits;
        --requests_;
        inputs_.push_back({std::move(sample), std::exchange(force_keyframe_, false)});
        work_.notify_one();
        return {};
    }

    Result<std::optional<OutputSample>> process_output() override {
        std::lock_guard lock(mutex_);
        if (outputs_.empty()) return std::optional<OutputSample>();
        Result<OutputSample> output = std::move(outputs_.front());
        outputs_.pop_front();
        if (!output) return fail(std::move(output.error()));
        return std::optional<OutputSample>(std::move(*output));
    }

    Result<std::vector<uint8_t>> sequence_header() override {
        std::lock_guard codec(codec_mutex_);
        if (!context_) return fail("encoder is not open");
        if (context_->extradata == nullptr || context_->extradata_size <= 0) return std::vector<uint8_t>();
        return std::vector<uint8_t>(context_->extradata, context_->extradata + context_->extradata_size);
    }

    void shutdown() override {
        std::deque<QueuedInput> dropped;  // their leases go back outside the lock
        {
            std::lock_guard lock(mutex_);
            shut_down_ = true;
            dropped.swap(inputs_);
            outputs_.clear();
            events_.clear();
        }
        work_.notify_all();
    }

    Status set_value(CodecProperty property, uint32_t value) override {
        std::lock_guard lock(mutex_);
        if (property == CodecProperty::ForceKeyFrame) {
            force_keyframe_ = value != 0;
            return {};
        }
        if (property == CodecProperty::RateControlMode && value != 0) {
            return fail(fmt::format("rate control mode {} is not supported", value));
        }
        if (property == CodecProperty::MeanBitRate && value == 0) return fail("a bitrate of 0");
        std::optional<uint32_t>* slot = values_.slot(property);
        if (!opened_) {
            *slot = value;
            return {};
        }
        if (*slot == value) return {};
        if (property != CodecProperty::MeanBitRate) {
            return fail(fmt::format("{} cannot change while streaming", codec_property_name(property)));
        }
        if (!runtime_bitrate()) {
            return fail(fmt::format("{} cannot change its bitrate while streaming", codec_->name));
        }
        *slot = value;
        pending_bitrate_ = value;
        return {};
    }

    Result<uint32_t> get_value(CodecProperty property) override {
        std::lock_guard lock(mutex_);
        if (property == CodecProperty::ForceKeyFrame) return force_keyframe_ ? 1u : 0u;
        const std::optional<uint32_t>* slot = values_.slot(property);
        if (!slot->has_value()) return fail("not set");
        return **slot;
    }

private:
    struct QueuedInput {
        InputSample sample;
        bool keyframe = false;
    };

    static Status check_size(const MediaType& type) {
        if (type.width == 0 || type.height == 0 || type.width % 2 != 0 || type.height % 2 != 0 || type.width > 16384 ||
            type.height > 16384) {
            return fail(fmt::format("unsupported size {}x{}", type.width, type.height));
        }
        if (type.fps_num == 0 || type.fps_den == 0) return fail("no frame rate");
        return {};
    }

    // The encoder reads width x height luma bytes and width x height/2 chroma bytes
    // through these strides; anything smaller would be read past its end.
    Status check_picture(const Nv12Picture& picture) const {
        if (!input_type_) return fail("no input type");
        if (picture.width != input_type_->width || picture.height != input_type_->height) {
            return fail(fmt::format("picture {}x{} does not match the input size {}x{}", picture.width, picture.height,
                                    input_type_->width, input_type_->height));
        }
        if (picture.y == nullptr || picture.uv == nullptr) return fail("picture without planes");
        if (picture.y_stride < picture.width || picture.uv_stride < picture.width || picture.y_stride > INT_MAX ||
            picture.uv_stride > INT_MAX) {
            return fail(fmt::format("picture strides {} and {} do not fit its width {}", picture.y_stride,
                                    picture.uv_stride, picture.width));
        }
        return {};
    }

    bool runtime_bitrate() const {
        // libx264 and NVENC pick up a changed bit_rate on the next frame; the others
        // read it only when they open.
        return (family_ == Family::Software && video_codec_ == VideoCodec::H264) || family_ == Family::Nvenc;
    }

    void request_input_locked() {
        ++requests_;
        events_.push_back(TransformEvent::NeedInput);
    }

    void deliver_locked(std::vector<Result<OutputSample>>& produced) {
        for (auto& output : produced) {
            outputs_.push_back(std::move(output));
            events_.push_back(TransformEvent::HaveOutput);
        }
    }

    void set_family_options(Options& options, const MediaType& output, bool low_latency) const {
        const bool hevc = video_codec_ == VideoCodec::Hevc;
        const char* profile = hevc ? "main" : "high";
        if (output.profile != 0) options.set("profile", profile);
        switch (family_) {
            case Family::Software:
                if (hevc) {
                    options.set("preset", kX265Preset);
                    if (low_latency) options.set("tune", "zerolatency");
                    options.set("forced-idr", "1");
                    // x265 writes its log to standard error itself, past libavcodec's log.
                    // A closed GOP makes a forced keyframe an IDR picture rather than a CRA one.
                    options.set("x265-params",
                                fmt::format("repeat-headers=1:scenecut=0:open-gop=0:info=0:log-level=none:pools={}",
                                            software_threads())
                                    .c_str());
                } else {
                    options.set("preset", kX264Preset);
                    if (low_latency) options.set("tune", "zerolatency");
                    options.set("forced-idr", "1");
                    options.set("sc_threshold", "0");  // keyframes only on request
                }
                break;
            case Family::Nvenc:
                options.set("preset", "p1");
                if (low_latency) {
                    options.set("tune", "ull");
                    options.set("zerolatency", "1");
                    options.set("delay", "0");
                }
                options.set("rc", "cbr");
                options.set("forced-idr", "1");
                options.set("no-scenecut", "1");
                break;
            case Family::Qsv:
                options.set("preset", "veryfast");
                options.set("forced_idr", "1");
                if (low_latency) {
                    options.set("async_depth", "1");
                    if (!hevc) options.set("look_ahead", "0");
                }
                break;
            case Family::Vaapi:
                options.set("rc_mode", "CBR");
                if (low_latency) options.set("async_depth", "1");
                break;
        }
    }

    Status open_vaapi_frames(AVCodecContext& context) {
        AVBufferRef* device = nullptr;
        int rc = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, device_.c_str(), nullptr, 0);
        if (rc < 0) return fail(av_error(rc).context(fmt::format("VAAPI device {}", device_)));
        BufferPtr device_ref(device);
        BufferPtr frames(av_hwframe_ctx_alloc(device));
        if (!frames) return fail("VAAPI frames: out of memory");
        auto* constraints = reinterpret_cast<AVHWFramesContext*>(frames->data);
        constraints->format = AV_PIX_FMT_VAAPI;
        constraints->sw_format = AV_PIX_FMT_NV12;
        constraints->width = context.width;
        constraints->height = context.height;
        rc = av_hwframe_ctx_init(frames.get());
        if (rc < 0) return fail(av_error(rc).context("VAAPI frames"));
        context.hw_frames_ctx = av_buffer_ref(frames.get());
        if (context.hw_frames_ctx == nullptr) return fail("VAAPI frames: out of memory");
        hw_frames_ = std::move(frames);
        return {};
    }

    Status open_codec() {
        MediaType output;
        CodecValues values;
        {
            std::lock_guard lock(mutex_);
            if (opened_) return {};
            if (!output_type_) return fail("no output type");
            if (!input_type_) return fail("no input type");
            output = *output_type_;
            values = values_;
        }
        std::lock_guard codec(codec_mutex_);
        ContextPtr context(avcodec_alloc_context3(codec_));
        if (!context) return fail("avcodec_alloc_context3: out of memory");
        context->width = static_cast<int>(output.width);
        context->height = static_cast<int>(output.height);
        context->time_base = AVRational{1, kTicksPerSecond};
        context->framerate = AVRational{static_cast<int>(std::min<uint32_t>(output.fps_num, INT_MAX)),
                                        static_cast<int>(std::min<uint32_t>(output.fps_den, INT_MAX))};
        context->sample_aspect_ratio = AVRational{1, 1};
        const int64_t bitrate = values.mean_bitrate.value_or(output.avg_bitrate);
        if (bitrate <= 0) return fail("no bitrate");
        context->bit_rate = bitrate;
        // Constant bitrate: the peak rate is the mean rate.
        context->rc_max_rate = bitrate;
        context->rc_buffer_size = one_frame_buffer(bitrate, context->framerate);
        if (values.gop) context->gop_size = static_cast<int>(std::min<uint32_t>(*values.gop, INT_MAX));
        if (values.b_pictures) context->max_b_frames = static_cast<int>(std::min<uint32_t>(*values.b_pictures, 16));
        if (output.profile != 0) context->profile = static_cast<int>(output.profile);
        if (output.limited_range) context->color_range = AVCOL_RANGE_MPEG;
        if (output.bt709) {
            context->colorspace = AVCOL_SPC_BT709;
            context->color_primaries = AVCOL_PRI_BT709;
            context->color_trc = AVCOL_TRC_BT709;
        }
        switch (family_) {
            case Family::Software:
                // Frame threads would hold back one frame per thread. libx264 spreads a frame
                // over slice threads instead; libx265 takes the count as its number of frame
                // threads and keeps one, spreading each frame over its pool by rows.
                if (video_codec_ == VideoCodec::Hevc) {
                    context->pix_fmt = AV_PIX_FMT_YUV420P;
                    context->thread_count = 1;
                } else {
                    context->pix_fmt = AV_PIX_FMT_NV12;
                    context->thread_count = static_cast<int>(software_threads());
                    context->thread_type = FF_THREAD_SLICE;
                }
                break;
            case Family::Nvenc:
            case Family::Qsv: context->pix_fmt = AV_PIX_FMT_NV12; break;
            case Family::Vaapi:
                context->pix_fmt = AV_PIX_FMT_VAAPI;
                if (auto frames = open_vaapi_frames(*context); !frames) return frames;
                break;
        }
        Options options;
        set_family_options(options, output, values.low_latency.value_or(0) != 0);
        const int rc = avcodec_open2(context.get(), codec_, options.get());
        if (rc < 0) return fail(av_error(rc).context("avcodec_open2"));
        if (const std::string unused = options.leftover(); !unused.empty()) {
            av_log(context.get(), AV_LOG_WARNING, "options not taken: %s\n", unused.c_str());
        }
        PacketPtr packet(av_packet_alloc());
        if (!packet) return fail("av_packet_alloc: out of memory");
        if (family_ == Family::Software && video_codec_ == VideoCodec::Hevc) {
            // Both half-size chroma planes of one picture, from a pool reused frame after frame.
            const size_t chroma_bytes = size_t{output.width / 2} * (output.height / 2) * 2;
            chroma_pool_.reset(av_buffer_pool_init(chroma_bytes, nullptr));
            if (!chroma_pool_) return fail("chroma pool: out of memory");
        }
        context_ = std::move(context);
        packet_ = std::move(packet);
        std::lock_guard lock(mutex_);
        opened_ = true;
        return {};
    }

    // A frame over the picture's planes; it holds the picture's lease for as long as
    // libavcodec keeps a reference to it.
    Result<FramePtr> wrap_picture(const QueuedInput& input, AVPixelFormat format) const {
        const Nv12Picture& picture = input.sample.picture;
        FramePtr frame(av_frame_alloc());
        if (!frame) return fail("av_frame_alloc: out of memory");
        frame->format = format;
        frame->width = static_cast<int>(picture.width);
        frame->height = static_cast<int>(picture.height);
        frame->pts = input.sample.time;
        frame->pict_type = input.keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        frame->color_range = context_->color_range;
        frame->colorspace = context_->colorspace;
        frame->color_primaries = context_->color_primaries;
        frame->color_trc = context_->color_trc;
        auto* lease = new std::shared_ptr<const void>(picture.lease);
        const size_t luma_bytes = size_t{picture.y_stride} * picture.height;
        frame->buf[0] = av_buffer_create(const_cast<uint8_t*>(picture.y), luma_bytes, release_lease, lease,
                                         AV_BUFFER_FLAG_READONLY);
        if (frame->buf[0] == nullptr) {
            delete lease;
            return fail("av_buffer_create: out of memory");
        }
        frame->data[0] = const_cast<uint8_t*>(picture.y);
        frame->linesize[0] = static_cast<int>(picture.y_stride);
        return frame;
    }

    Result<FramePtr> make_frame(const QueuedInput& input) const {
        const Nv12Picture& picture = input.sample.picture;
        if (family_ == Family::Software && video_codec_ == VideoCodec::Hevc) {
            // libx265 takes planar chroma only.
            auto frame = wrap_picture(input, AV_PIX_FMT_YUV420P);
            if (!frame) return frame;
            const uint32_t half_width = picture.width / 2;
            const uint32_t half_height = picture.height / 2;
            AVBufferRef* chroma = av_buffer_pool_get(chroma_pool_.get());
            if (chroma == nullptr) return fail("chroma buffer: out of memory");
            (*frame)->buf[1] = chroma;
            uint8_t* cb = chroma->data;
            uint8_t* cr = chroma->data + size_t{half_width} * half_height;
            for (uint32_t row = 0; row < half_height; ++row) {
                const uint8_t* pairs = picture.uv + size_t{row} * picture.uv_stride;
                uint8_t* cb_row = cb + size_t{row} * half_width;
                uint8_t* cr_row = cr + size_t{row} * half_width;
                for (uint32_t x = 0; x < half_width; ++x) {
                    cb_row[x] = pairs[2 * x];
                    cr_row[x] = pairs[2 * x + 1];
                }
            }
            (*frame)->data[1] = cb;
            (*frame)->data[2] = cr;
            (*frame)->linesize[1] = static_cast<int>(half_width);
            (*frame)->linesize[2] = static_cast<int>(half_width);
            return frame;
        }
        auto frame = wrap_picture(input, AV_PIX_FMT_NV12);
        if (!frame) return frame;
        (*frame)->data[1] = const_cast<uint8_t*>(picture.uv);
        (*frame)->linesize[1] = static_cast<int>(picture.uv_stride);
        if (family_ != Family::Vaapi) return frame;
        FramePtr surface(av_frame_alloc());
        if (!surface) return fail("av_frame_alloc: out of memory");
        int rc = av_hwframe_get_buffer(hw_frames_.get(), surface.get(), 0);
        if (rc < 0) return fail(av_error(rc).context("VAAPI surface"));
        rc = av_hwframe_transfer_data(surface.get(), frame->get(), 0);
        if (rc < 0) return fail(av_error(rc).context("VAAPI upload"));
        av_frame_copy_props(surface.get(), frame->get());
        return surface;
    }

    void apply_bitrate(int64_t bitrate) {
        context_->bit_rate = bitrate;
        context_->rc_max_rate = bitrate;
        context_->rc_buffer_size = one_frame_buffer(bitrate, context_->framerate);
    }

    void receive_packets(std::vector<Result<OutputSample>>& produced) {
        for (;;) {
            const int rc = avcodec_receive_packet(context_.get(), packet_.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
            if (rc < 0) {
                produced.push_back(fail(av_error(rc).context("avcodec_receive_packet")));
                return;
            }
            OutputSample sample;
            sample.data.assign(packet_->data, packet_->data + packet_->size);
            sample.time = packet_->pts == AV_NOPTS_VALUE ? 0 : packet_->pts;
            sample.clean_point = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
            av_packet_unref(packet_.get());
            produced.push_back(std::move(sample));
        }
    }

    void encode(QueuedInput input, std::optional<int64_t> bitrate, std::vector<Result<OutputSample>>& produced) {
        std::lock_guard codec(codec_mutex_);
        if (bitrate) apply_bitrate(*bitrate);
        auto frame = make_frame(input);
        input = {};  // the frame holds the lease now
        if (!frame) {
            produced.push_back(fail(std::move(frame.error())));
            return;
        }
        int rc = avcodec_send_frame(context_.get(), frame->get());
        if (rc == AVERROR(EAGAIN)) {
            // A full encoder takes the frame once its finished packets are out.
            receive_packets(produced);
            rc = avcodec_send_frame(context_.get(), frame->get());
        }
        frame->reset();
        if (rc < 0) produced.push_back(fail(av_error(rc).context("avcodec_send_frame")));
        receive_packets(produced);
    }

    void flush(std::vector<Result<OutputSample>>& produced) {
        std::lock_guard codec(codec_mutex_);
        const int rc = avcodec_send_frame(context_.get(), nullptr);
        if (rc < 0 && rc != AVERROR_EOF) {
            produced.push_back(fail(av_error(rc).context("avcodec_send_frame")));
            return;
        }
        receive_packets(produced);
    }

    const AVCodec* codec_;
    const Family family_;
    const VideoCodec video_codec_;
    const std::string device_;

    // Lock order: codec_mutex_ before mutex_ (only the end of opening holds both).
    std::mutex codec_mutex_;  // guards the libavcodec objects below
    ContextPtr context_;
    PacketPtr packet_;
    BufferPtr hw_frames_;
    PoolPtr chroma_pool_;

    std::mutex mutex_;              // guards the state below; never held while encoding
    std::condition_variable work_;  // input queued, drain asked for, shut down
    std::optional<MediaType> output_type_;
    std::optional<MediaType> input_type_;
    CodecValues values_;
    bool opened_ = false;
    bool streaming_ = false;
    bool end_of_stream_ = false;
    bool drain_requested_ = false;
    bool drained_ = false;
    bool shut_down_ = false;
    bool force_keyframe_ = false;
    uint32_t requests_ = 0;  // NeedInput events not yet answered with a picture
    std::optional<int64_t> pending_bitrate_;
    std::deque<QueuedInput> inputs_;
    std::deque<Result<OutputSample>> outputs_;
    std::deque<TransformEvent> events_;
};

class FfmpegCandidate final : public EncoderCandidate {
public:
    FfmpegCandidate(const AVCodec* codec, Family family, VideoCodec video_codec, std::string device, std::string vendor)
        : codec_(codec),
          family_(family),
          video_codec_(video_codec),
          device_(std::move(device)),
          vendor_(std::move(vendor)) {}

    std::string friendly_name() const override {
        if (device_.empty()) return codec_->name;
        return fmt::format("{} ({})", codec_->name, device_);
    }
    std::string hardware_vendor_id() const override { return vendor_; }
    bool hardware() const override { return family_ != Family::Software; }
    Result<std::shared_ptr<EncoderTransform>> activate() override {
        return std::make_shared<FfmpegTransform>(codec_, family_, video_codec_, device_);
    }

private:
    const AVCodec* codec_;
    Family family_;
    VideoCodec video_codec_;
    std::string device_;
    std::string vendor_;
};

std::optional<uint32_t> read_hex_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string text;
    if (!(in >> text)) return std::nullopt;
    if (text.starts_with("0x") || text.starts_with("0X")) text.erase(0, 2);
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// VESKO_ENCODER names the one libavcodec encoder to offer ("libx265"), so that a benchmark
// can stream with an encoder the usual order would pass over.
class SystemEncoders final : public EncoderEnumerator {
public:
    std::vector<std::shared_ptr<EncoderCandidate>> find(VideoCodec codec) override {
        auto candidates = ffmpeg_encoder_candidates(codec, scan_encoder_devices());
        const char* pinned = std::getenv("VESKO_ENCODER");
        if (pinned == nullptr || *pinned == '\0') return candidates;
        std::erase_if(candidates,
                      [&](const auto& candidate) { return !candidate->friendly_name().starts_with(pinned); });
        return candidates;
    }
};

}  // namespace

EncoderDevices scan_encoder_devices(const std::filesystem::path& sys_root, const std::filesystem::path& proc_root) {
    EncoderDevices devices;
    std::error_code ec;
    devices.nvidia = std::filesystem::exists(proc_root / "driver/nvidia/version", ec);
    std::vector<std::pair<uint32_t, RenderNode>> nodes;
    for (const auto& entry : std::filesystem::directory_iterator(sys_root / "class/drm", ec)) {
        const std::string name = entry.path().filename().string();
        constexpr std::string_view kPrefix = "renderD";
        if (!name.starts_with(kPrefix)) continue;
        uint32_t number = 0;
        const char* digits = name.data() + kPrefix.size();
        const auto [end, parse_ec] = std::from_chars(digits, name.data() + name.size(), number);
        if (parse_ec != std::errc() || end != name.data() + name.size()) continue;
        RenderNode node;
        node.path = "/dev/dri/" + name;
        node.vendor_id = read_hex_file(entry.path() / "device/vendor").value_or(0);
        nodes.emplace_back(number, std::move(node));
    }
    std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [number, node] : nodes) devices.render_nodes.push_back(std::move(node));
    return devices;
}

std::vector<std::shared_ptr<EncoderCandidate>> ffmpeg_encoder_candidates(VideoCodec codec,
                                                                         const EncoderDevices& devices) {
    std::vector<std::shared_ptr<EncoderCandidate>> candidates;
    auto offer = [&](Family family, std::string device, std::string vendor) {
        const AVCodec* encoder = avcodec_find_encoder_by_name(encoder_name(family, codec));
        if (encoder == nullptr) return;
        candidates.push_back(
            std::make_shared<FfmpegCandidate>(encoder, family, codec, std::move(device), std::move(vendor)));
    };
    constexpr uint32_t kNvidia = 0x10DE;
    constexpr uint32_t kIntel = 0x8086;
    if (devices.nvidia) offer(Family::Nvenc, "", vendor_text(kNvidia));
    const bool intel = std::any_of(devices.render_nodes.begin(), devices.render_nodes.end(),
                                   [](const RenderNode& node) { return node.vendor_id == kIntel; });
    if (intel) offer(Family::Qsv, "", vendor_text(kIntel));
    for (const RenderNode& node : devices.render_nodes) {
        offer(Family::Vaapi, node.path, node.vendor_id != 0 ? vendor_text(node.vendor_id) : "");
    }
    offer(Family::Software, "", "");
    return candidates;
}

#if defined(__SANITIZE_ADDRESS__)
// libx265 3.5 keeps a copy of its parameters (and of their text values) that it never frees;
// nothing of ours leaks there, so sanitizer builds leave that library's leaks out.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
#endif

EncoderEnumerator& system_encoders() {
    // Never destroyed: detached encoder threads keep using it while the process exits.
    static auto* encoders = new SystemEncoders;
    return *encoders;
}

}  // namespace vesko
