#include <chrono>
#include <cstring>
#include <string>

#include <pulse/pulseaudio.h>

#include <fmt/format.h>

#include "platform/linux/pulse_context.h"
#include "platform/loopback_audio.h"

namespace vesko {

namespace {

// A sink format beyond these is a broken report, not a device to size buffers by.
constexpr uint32_t kMaxSinkRate = 384'000;
constexpr uint32_t kMaxSinkChannels = 32;
// Small fragments keep the latency of the captured sound low.
constexpr pa_usec_t kFragmentUsec = 5000;

class PulseLoopback final : public LoopbackCapture {
public:
    ~PulseLoopback() override {
        if (loop_ != nullptr) pa_threaded_mainloop_stop(loop_);
        pulse::release(stream_, ctx_);
        if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
    }

    // Connects to the sound server and records the default sink's monitor in the sink's own
    // rate and channel count.
    Status open() {
        if (auto started = start_context(); !started) return started;
        Lock lock(loop_);
        if (auto ready = wait_for_context(); !ready) return ready;
        auto sink = default_sink();
        if (!sink) return fail(std::move(sink.error()));
        if (auto format = read_sink_format(*sink); !format) return format;
        return record_monitor();
    }

    LoopbackFormat format() const override { return format_; }

    Status drain(std::vector<LoopbackPacket>& out) override {
        Lock lock(loop_);
        if (pa_context_get_state(ctx_) != PA_CONTEXT_READY || pa_stream_get_state(stream_) != PA_STREAM_READY) {
            return fail(pulse::error(ctx_, "sound server connection lost"));
        }
        const size_t frame_bytes = static_cast<size_t>(format_.channels) * 4;
        for (;;) {
            if (pa_stream_readable_size(stream_) == 0) return {};
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(stream_, &data, &bytes) < 0) return fail(pulse::error(ctx_, "GetBuffer"));
            if (bytes == 0) return {};
            LoopbackPacket packet;
            packet.frames = static_cast<uint32_t>(bytes / frame_bytes);
            if (data == nullptr) {
                packet.silent = true;  // a hole in the stream
            } else {
                packet.data.assign(
                    static_cast<const uint8_t*>(data),
                    static_cast<const uint8_t*>(data) + static_cast<size_t>(packet.frames) * frame_bytes);
            }
            pa_stream_drop(stream_);
            if (packet.frames > 0) out.push_back(std::move(packet));
        }
    }

private:
    // ---- the steps of open(); all but the first run with the main loop's lock held

    Status start_context() {
        loop_ = pa_threaded_mainloop_new();
        if (loop_ == nullptr) return fail("pa_threaded_mainloop_new");
        ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "vesko");
        if (ctx_ == nullptr) return fail("pa_context_new");
        pa_context_set_state_callback(ctx_, &PulseLoopback::on_signal, loop_);
        if (!pulse::start_connecting(ctx_)) return fail(pulse::error(ctx_, "connect to the sound server"));
        if (pa_threaded_mainloop_start(loop_) < 0) return fail("pa_threaded_mainloop_start");
        return {};
    }

    Status wait_for_context() {
        if (!wait_until([&] { return pulse::settled(ctx_); }) || pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
            return fail(pulse::error(ctx_, "connect to the sound server"));
        }
        return {};
    }

    Result<std::string> default_sink() {
        info_done_ = false;
        auto* op = pa_context_get_server_info(
            ctx_,
            [](pa_context*, const pa_server_info* info, void* self) {
                auto* me = static_cast<PulseLoopback*>(self);
                if (info != nullptr && info->default_sink_name != nullptr) me->sink_name_ = info->default_sink_name;
                me->info_done_ = true;
                pa_threaded_mainloop_signal(me->loop_, 0);
            },
            this);
        if (op == nullptr || !wait_op(op) || sink_name_.empty()) return fail("no audio output device");
        return sink_name_;
    }

    // The sink's sample format and the name of its monitor source.
    Status read_sink_format(const std::string& sink) {
        info_done_ = false;
        auto* op = pa_context_get_sink_info_by_name(
            ctx_, sink.c_str(),
            [](pa_context*, const pa_sink_info* info, int eol, void* self) {
                auto* me = static_cast<PulseLoopback*>(self);
                if (eol == 0 && info != nullptr) {
                    me->format_.rate = info->sample_spec.rate;
                    me->format_.channels = info->sample_spec.channels;
                    if (info->monitor_source_name != nullptr) me->monitor_ = info->monitor_source_name;
                }
                if (eol != 0) {
                    me->info_done_ = true;
                    pa_threaded_mainloop_signal(me->loop_, 0);
                }
            },
            this);
        if (op == nullptr || !wait_op(op) || monitor_.empty()) {
            return fail(Error(fmt::format("sink {} has no monitor", sink)).context("no audio output device"));
        }
        if (format_.rate == 0 || format_.channels == 0 || format_.rate > kMaxSinkRate ||
            format_.channels > kMaxSinkChannels) {
            return fail(fmt::format("unusable sink format {} Hz, {} ch", format_.rate, format_.channels));
        }
        format_.kind = SampleKind::Float32;
        return {};
    }

    Status record_monitor() {
        pa_sample_spec sample_format{PA_SAMPLE_FLOAT32LE, format_.rate, static_cast<uint8_t>(format_.channels)};
        stream_ = pa_stream_new(ctx_, "vesko loopback", &sample_format, nullptr);
        if (stream_ == nullptr) return fail(pulse::error(ctx_, "pa_stream_new"));
        pa_stream_set_state_callback(stream_, &PulseLoopback::on_stream_signal, loop_);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &sample_format));
        if (pa_stream_connect_record(stream_, monitor_.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
            return fail(pulse::error(ctx_, "loopback Initialize"));
        }
        if (!wait_until([&] { return pulse::settled(stream_); }) || pa_stream_get_state(stream_) != PA_STREAM_READY) {
            return fail(pulse::error(ctx_, "loopback Initialize"));
        }
        return {};
    }

    struct Lock {
        explicit Lock(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
        ~Lock() { pa_threaded_mainloop_unlock(loop); }
        pa_threaded_mainloop* loop;
    };

    static void on_signal(pa_context*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }
    static void on_stream_signal(pa_stream*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }

    // Waits (lock held) until ready() or the deadline; the main loop signals on every change.
    template <class F>
    bool wait_until(F ready) {
        const auto deadline = std::chrono::steady_clock::now() + pulse::kServerWait;
        while (!ready()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            // pa_threaded_mainloop_wait has no timeout: let go of the lock briefly instead.
            pa_threaded_mainloop_unlock(loop_);
            struct timespec ts {
                0, 2'000'000
            };
            nanosleep(&ts, nullptr);
            pa_threaded_mainloop_lock(loop_);
        }
        return true;
    }

    bool wait_op(pa_operation* op) {
        const bool ok = wait_until([&] { return info_done_ || pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        pa_operation_unref(op);
        return ok;
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
    pa_stream* stream_ = nullptr;
    std::string sink_name_;
    std::string monitor_;
    bool info_done_ = false;
    LoopbackFormat format_;
};

}  // namespace

Result<std::unique_ptr<LoopbackCapture>> open_loopback_capture() {
    auto capture = std::make_unique<PulseLoopback>();
    if (auto s = capture->open(); !s) return fail(std::move(s.error()));
    return std::unique_ptr<LoopbackCapture>(std::move(capture));
}

}  // namespace vesko
