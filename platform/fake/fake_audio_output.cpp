#include "platform/fake/fake_audio_output.h"

#include <algorithm>
#include <utility>

namespace vesko::testing {

class FakeAudioOutput final : public AudioOutput {
public:
    explicit FakeAudioOutput(std::shared_ptr<FakeAudioDevice> device)
        : device_(std::move(device)), buffer_(size_t{device_->buffer_frames_} * kOutputChannels) {}
    ~FakeAudioOutput() override {
        std::lock_guard lock(device_->mutex_);
        --device_->streams_;
    }

    uint32_t buffer_frames() const override { return device_->buffer_frames_; }

    Status wait(uint32_t) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(device_->mutex_);
            ++device_->waits_;
            padding_ -= std::min(padding_, device_->frames_per_wait_);
            hook = device_->wait_hook_;
        }
        if (hook) hook();
        return {};
    }

    Result<uint32_t> padding() override {
        std::lock_guard lock(device_->mutex_);
        if (auto failure = std::exchange(device_->stream_failure_, std::nullopt)) return fail(std::move(*failure));
        return padding_;
    }

    Result<std::span<int16_t>> get_buffer(uint32_t frames) override {
        if (frames > device_->buffer_frames_ - padding_ || pending_) return fail("GetBuffer: no room");
        pending_ = true;
        const std::span<int16_t> room(buffer_.data(), size_t{frames} * kOutputChannels);
        std::fill(room.begin(), room.end(), FakeAudioDevice::kUnwritten);
        return room;
    }

    Status release_buffer(uint32_t frames) override {
        if (!pending_ || frames > device_->buffer_frames_ - padding_) return fail("ReleaseBuffer: not got");
        pending_ = false;
        std::lock_guard lock(device_->mutex_);
        device_->written_.insert(device_->written_.end(), buffer_.begin(),
                                 buffer_.begin() + static_cast<std::ptrdiff_t>(size_t{frames} * kOutputChannels));
        padding_ += frames;
        return {};
    }

private:
    std::shared_ptr<FakeAudioDevice> device_;
    std::vector<int16_t> buffer_;
    uint32_t padding_ = 0;
    bool pending_ = false;
};

std::shared_ptr<FakeAudioDevice> FakeAudioDevice::create(uint32_t buffer_frames, uint32_t frames_per_wait) {
    return std::shared_ptr<FakeAudioDevice>(new FakeAudioDevice(buffer_frames, frames_per_wait));
}

std::function<Result<std::unique_ptr<AudioOutput>>()> FakeAudioDevice::opener() {
    return [device = shared_from_this()]() -> Result<std::unique_ptr<AudioOutput>> {
        {
            std::lock_guard lock(device->mutex_);
            ++device->opens_;
            if (!device->open_failures_.empty()) {
                Error error = std::move(device->open_failures_.front());
                device->open_failures_.pop_front();
                return fail(std::move(error));
            }
            ++device->streams_;
        }
        return std::unique_ptr<AudioOutput>(std::make_unique<FakeAudioOutput>(device));
    };
}

void FakeAudioDevice::fail_opens(std::vector<Error> errors) {
    std::lock_guard lock(mutex_);
    open_failures_.insert(open_failures_.end(), errors.begin(), errors.end());
}

void FakeAudioDevice::break_stream(Error error) {
    std::lock_guard lock(mutex_);
    stream_failure_ = std::move(error);
}

void FakeAudioDevice::on_wait(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    wait_hook_ = std::move(hook);
}

std::vector<int16_t> FakeAudioDevice::written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

uint32_t FakeAudioDevice::opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
}

uint32_t FakeAudioDevice::streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

uint32_t FakeAudioDevice::waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
}

}  // namespace vesko::testing
