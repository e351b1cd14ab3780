// Fakes of the render thread's neighbours: a scripted decoder transform, a presenter that
// records what it shows, and a session window.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/decoder_transform.h"
#include "platform/presenter.h"
#include "viewer/decode/video_decoder.h"
#include "viewer/render/render_loop.h"

namespace vesko::testing {

// What every FakeTransform of one test shares: how it answers and what it was given.
struct DecoderScript {
    // Pictures come out this many inputs after their own (0: at once).
    size_t delay = 0;
    // The next this many inputs fail.
    uint32_t fail_inputs = 0;
    // The output carries no sample time.
    bool no_sample_time = false;
    enum class Event { StreamChange, NoSample, ExtraPicture };
    // Answers of process_output() that come before the due pictures.
    std::deque<Event> extra_events;
    // Every process_output() answers with this for ever (a misbehaving decoder).
    std::optional<Event> stuck;
    // The next input is refused once with NotAccepting.
    bool refuse_next_input = false;
    int64_t clock_step_us = 0;    // how long one decode takes on the test's clock
    uint32_t picture_width = 64;  // the size of the pictures that come out
    uint32_t picture_height = 36;
    ManualTime* time = nullptr;
    // Runs inside every process_input(), on the thread that decodes (a decoder that hangs).
    std::function<void()> inside_input;
    // Set when a transform of this script is destroyed.
    std::atomic<int> destroyed{0};

    std::vector<int64_t> inputs;  // sample times, in order
    int flushes = 0;
    int opened = 0;
};

DecodedPicture make_fake_picture(int64_t sample_time, uint32_t width = 64, uint32_t height = 36);

class FakeTransform final : public DecoderTransform {
public:
    explicit FakeTransform(std::shared_ptr<DecoderScript> script) : script_(std::move(script)) {}
    ~FakeTransform() override { script_->destroyed.fetch_add(1); }
    Result<DecoderInputStatus> process_input(std::span<const uint8_t> access_unit, int64_t sample_time) override;
    Result<DecoderOutputEvent> process_output() override;
    void flush() override;
    bool hardware() const override { return false; }

private:
    std::shared_ptr<DecoderScript> script_;
    std::deque<int64_t> queued_;  // sample times whose picture is due
};

class FakePresenter final : public Presenter {
public:
    struct Shown {
        std::optional<int64_t> sample_time;
        uint32_t stream_width = 0;
        uint32_t stream_height = 0;
    };
    struct Record {
        std::vector<Shown> presents;
        std::vector<BufferSize> resizes;
        int view_releases = 0;
        bool vsync = false;
        bool fail_present = false;
        bool fail_resize = false;
    };

    explicit FakePresenter(std::shared_ptr<Record> record, BufferSize size = {1280, 720})
        : record_(std::move(record)), size_(size) {}
    Status blit_and_present(const DecodedPicture& picture, uint32_t width, uint32_t height) override;
    BufferSize back_buffer_size() const override { return size_; }
    Status resize_buffers(uint32_t width, uint32_t height) override;
    bool has_processor() const override { return processor_; }
    void release_input_views() override { record_->view_releases += 1; }
    void set_vsync(bool vsync) override { record_->vsync = vsync; }
    bool tearing() const override { return false; }
    std::string_view name() const override { return "fake"; }

private:
    std::shared_ptr<Record> record_;
    BufferSize size_;
    bool processor_ = false;
};

// A control channel whose messages queue in queue (nobody sends them) and whose keyframe
// limiter reads time.
std::shared_ptr<ControlChannel> make_test_control(std::shared_ptr<SessionStats> stats, std::shared_ptr<TimeSource> time,
                                                  Receiver<Bytes>& queue);

class FakeWindow final : public RenderWindowLink {
public:
    bool stop() override { return stop_flag.load(); }
    bool vsync() override { return vsync_flag.load(); }
    bool take_resize() override { return resize_flag.exchange(false); }
    uint64_t client_size() override { return client.load(); }
    void set_stream_size(uint64_t packed) override { stream_size = packed; }
    void set_decoder_label(std::string_view label) override { decoder_label = label; }
    void report_fatal(std::string message) override { fatal_messages.push_back(std::move(message)); }

    std::atomic<bool> stop_flag{false};
    std::atomic<bool> vsync_flag{true};
    std::atomic<bool> resize_flag{false};
    std::atomic<uint64_t> client{0};
    uint64_t stream_size = 0;
    std::string decoder_label;
    std::vector<std::string> fatal_messages;
};

}  // namespace vesko::testing
