#include "viewer/tests/support/fake_video.h"

#include <arpa/inet.h>
#include <sys/socket.h>

namespace vesko::testing {

DecodedPicture make_fake_picture(int64_t sample_time, uint32_t width, uint32_t height) {
    auto planes = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(width) * height * 3 / 2, 0x80);
    DecodedPicture picture;
    picture.layout = PictureLayout::Nv12;
    picture.width = width;
    picture.height = height;
    picture.planes = {planes->data(), planes->data() + static_cast<size_t>(width) * height, nullptr};
    picture.strides = {width, width, 0};
    picture.sample_time = sample_time;
    picture.surface = reinterpret_cast<uintptr_t>(planes->data());
    picture.keep_alive = planes;
    return picture;
}

Result<DecoderInputStatus> FakeTransform::process_input(std::span<const uint8_t>, int64_t sample_time) {
    if (script_->refuse_next_input) {
        script_->refuse_next_input = false;
        return DecoderInputStatus::NotAccepting;
    }
    if (script_->inside_input) script_->inside_input();
    script_->inputs.push_back(sample_time);
    if (script_->time != nullptr) script_->time->advance_us(static_cast<uint64_t>(script_->clock_step_us));
    if (script_->fail_inputs > 0) {
        script_->fail_inputs -= 1;
        return fail("scripted failure");
    }
    queued_.push_back(sample_time);
    return DecoderInputStatus::Accepted;
}

namespace {

Result<DecoderOutputEvent> event_of(DecoderScript::Event event) {
    switch (event) {
        case DecoderScript::Event::StreamChange: return DecoderOutputEvent{DecoderStreamChange{}};
        case DecoderScript::Event::NoSample: return DecoderOutputEvent{DecoderNoSample{}};
        case DecoderScript::Event::ExtraPicture: break;
    }
    return DecoderOutputEvent{make_fake_picture(-1)};
}

}  // namespace

Result<DecoderOutputEvent> FakeTransform::process_output() {
    if (script_->stuck) return event_of(*script_->stuck);
    if (!script_->extra_events.empty()) {
        const DecoderScript::Event event = script_->extra_events.front();
        script_->extra_events.pop_front();
        return event_of(event);
    }
    if (queued_.size() <= script_->delay) return DecoderNeedMoreInput{};
    const int64_t time = queued_.front();
    queued_.pop_front();
    DecodedPicture picture = make_fake_picture(time, script_->picture_width, script_->picture_height);
    if (script_->no_sample_time) picture.sample_time.reset();
    return DecoderOutputEvent{std::move(picture)};
}

void FakeTransform::flush() {
    script_->flushes += 1;
    queued_.clear();
}

std::shared_ptr<ControlChannel> make_test_control(std::shared_ptr<SessionStats> stats, std::shared_ptr<TimeSource> time,
                                                  Receiver<Bytes>& queue) {
    auto [queue_tx, queue_rx] = make_channel<Bytes>();
    queue = std::move(queue_rx);
    ControlChannelSetup setup;
    setup.host_addr.sin_family = AF_INET;
    setup.host_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    setup.host_addr.sin_port = htons(9);
    setup.input_socket = Socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    setup.stats = std::move(stats);
    setup.queue = std::move(queue_tx);
    setup.time = std::move(time);
    return std::make_shared<ControlChannel>(std::move(setup));
}

Status FakePresenter::blit_and_present(const DecodedPicture& picture, uint32_t width, uint32_t height) {
    if (record_->fail_present) return fail("present failed");
    processor_ = true;
    record_->presents.push_back({picture.sample_time, width, height});
    return {};
}

Status FakePresenter::resize_buffers(uint32_t width, uint32_t height) {
    if (record_->fail_resize) return fail("resize failed");
    processor_ = false;
    size_ = {width, height};
    record_->resizes.push_back(size_);
    return {};
}

}  // namespace vesko::testing
