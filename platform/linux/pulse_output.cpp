#include <chrono>
#include <string>
#include <vector>

#include <pulse/pulseaudio.h>

#include "platform/audio_output.h"
#include "platform/linux/pulse_context.h"

namespace vesko {

namespace {

using Clock = std::chrono::steady_clock;

// The stream runs on a main loop of its own, driven only from the calling thread,
// so no callback ever runs on another thread and nothing needs a lock.
class PulseOutput final : public AudioOutput {
public:
    ~PulseOutput() override {
        pulse::release(stream_, ctx_);
        if (loop_ != nullptr) pa_mainloop_free(loop_);
    }

    Status open() {
        loop_ = pa_mainloop_new();
        if (loop_ == nullptr) return fail("pa_mainloop_new");
        ctx_ = pa_context_new(pa_mainloop_get_api(loop_), "vesko");
        if (ctx_ == nullptr) return fail("pa_context_new");
        if (auto s = connect_context(); !s) return s;
        if (auto s = find_default_sink(); !s) return s;
        return start_stream();
    }

    uint32_t buffer_frames() const override { return buffer_frames_; }

    Status wait(uint32_t timeout_ms) override {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        // The samples written last go out to the server in these passes too.
        const auto outcome = run_until([&] { return wanted_ || !stream_good(); }, deadline);
        wanted_ = false;
        if (outcome == Run::LoopFailed) return fail(Error("the sound server's main loop failed").context("wait"));
        return {};
    }

    Result<uint32_t> padding() override {
        if (!stream_good()) return fail(pulse::error(ctx_, "pa_stream_writable_size"));
        const size_t writable = pa_stream_writable_size(stream_);
        if (writable == static_cast<size_t>(-1)) return fail(pulse::error(ctx_, "pa_stream_writable_size"));
        // What the server does not ask for is still queued to play.
        const uint64_t room = writable / kOutputFrameBytes;
        return room >= buffer_frames_ ? 0u : buffer_frames_ - static_cast<uint32_t>(room);
    }

    Result<std::span<int16_t>> get_buffer(uint32_t frames) override {
        if (frames > buffer_frames_) return fail(Error("more frames than the device buffer").context("get_buffer"));
        return std::span<int16_t>(staging_.data(), size_t{frames} * kOutputChannels);
    }

    Status release_buffer(uint32_t frames) override {
        if (frames > buffer_frames_) return fail(Error("more frames than the device buffer").context("release_buffer"));
        // One write request per refill: the server copies the samples.
        if (pa_stream_write(stream_, staging_.data(), size_t{frames} * kOutputFrameBytes, nullptr, 0,
                            PA_SEEK_RELATIVE) < 0) {
            return fail(pulse::error(ctx_, "pa_stream_write"));
        }
        return {};
    }

private:
    enum class Run { Done, TimedOut, LoopFailed };

    // Runs the main loop until done() holds or the deadline passes.
    template <class F>
    Run run_until(F done, Clock::time_point deadline) {
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
            if (left <= 0) return Run::TimedOut;
            if (pa_mainloop_prepare(loop_, static_cast<int>(left)) < 0 || pa_mainloop_poll(loop_) < 0 ||
                pa_mainloop_dispatch(loop_) < 0) {
                return Run::LoopFailed;
            }
        }
        return Run::Done;
    }

    bool stream_good() const {
        return pa_context_get_state(ctx_) == PA_CONTEXT_READY && pa_stream_get_state(stream_) == PA_STREAM_READY;
    }

    // No server to reach is no output device.
    Status connect_context() {
        if (!pulse::start_connecting(ctx_)) return fail(pulse::error(ctx_, "no audio output device"));
        const auto outcome = run_until([&] { return pulse::settled(ctx_); }, Clock::now() + pulse::kServerWait);
        if (outcome == Run::TimedOut) {
            return fail(Error("the sound server did not answer").context("no audio output device"));
        }
        if (pa_context_get_state(ctx_) != PA_CONTEXT_READY) return fail(pulse::error(ctx_, "no audio output device"));
        return {};
    }

    // A server without a sink has nowhere to play.
    Status find_default_sink() {
        struct Lookup {
            bool done = false;
            bool found = false;
        } lookup;
        pa_operation* op = pa_context_get_sink_info_by_name(
            ctx_, "@DEFAULT_SINK@",
            [](pa_context*, const pa_sink_info* info, int eol, void* data) {
                auto* l = static_cast<Lookup*>(data);
                if (eol == 0 && info != nullptr) l->found = true;
                if (eol != 0) l->done = true;
            },
            &lookup);
        if (op == nullptr) return fail(pulse::error(ctx_, "no audio output device"));
        const auto outcome = run_until([&] { return lookup.done; }, Clock::now() + pulse::kServerWait);
        if (!lookup.done) pa_operation_cancel(op);
        pa_operation_unref(op);
        if (outcome != Run::Done || !lookup.found) {
            return fail(Error("the sound server has no sink").context("no audio output device"));
        }
        return {};
    }

    Status start_stream() {
        const pa_sample_spec sample_format{PA_SAMPLE_S16LE, kOutputRate, static_cast<uint8_t>(kOutputChannels)};
        stream_ = pa_stream_new(ctx_, "vesko viewer", &sample_format, nullptr);
        if (stream_ == nullptr) return fail(pulse::error(ctx_, "pa_stream_new"));
        pa_stream_set_write_callback(
            stream_, [](pa_stream*, size_t, void* self) { static_cast<PulseOutput*>(self)->wanted_ = true; }, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kOutputBufferUs, &sample_format));
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(-1);
        if (pa_stream_connect_playback(stream_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0) {
            return fail(pulse::error(ctx_, "pa_stream_connect_playback"));
        }
        const auto outcome = run_until([&] { return pulse::settled(stream_); }, Clock::now() + pulse::kServerWait);
        if (outcome == Run::TimedOut) {
            return fail(Error("the sound server did not answer").context("pa_stream_connect_playback"));
        }
        if (pa_stream_get_state(stream_) != PA_STREAM_READY)
            return fail(pulse::error(ctx_, "pa_stream_connect_playback"));
        const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_);
        if (granted == nullptr || granted->tlength < kOutputFrameBytes) {
            return fail(Error("no device buffer").context("pa_stream_get_buffer_attr"));
        }
        buffer_frames_ = granted->tlength / kOutputFrameBytes;
        staging_.assign(size_t{buffer_frames_} * kOutputChannels, 0);
        return {};
    }

    pa_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool wanted_ = false;  // the server asked for data since the last wait
    uint32_t buffer_frames_ = 0;
    std::vector<int16_t> staging_;  // the device buffer handed out by get_buffer
};

}  // namespace

Result<std::unique_ptr<AudioOutput>> open_audio_output() {
    auto output = std::make_unique<PulseOutput>();
    if (auto s = output->open(); !s) return fail(std::move(s.error()));
    return std::unique_ptr<AudioOutput>(std::move(output));
}

}  // namespace vesko
