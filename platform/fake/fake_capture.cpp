#include "platform/fake/fake_capture.h"

#include <algorithm>
#include <map>
#include <variant>

#include <fmt/format.h>

namespace vesko::testing {

namespace {

struct ScriptedFrame {
    AcquiredFrame frame;
    FakeColor color;
};
using Step = std::variant<AcquireTimeout, PointerOnly, ScriptedFrame, CaptureLost>;

}  // namespace

struct FakeCaptureBackend::State {
    explicit State(TimeSource& t) : time(t) {}
    TimeSource& time;
    // Guards everything below.
    mutable std::mutex mutex;
    std::map<std::string, CaptureOutput> outputs;
    std::deque<Step> script;
    std::optional<Error> duplication_failure;
    std::optional<Error> device_failure;
    uint64_t removal_generation = 0;
    int devices_created = 0;
    int polls = 0;
    int copies = 0;
    std::vector<uint64_t> duplication_attempts;
};

namespace {

using State = FakeCaptureBackend::State;

class FakeDuplication final : public CaptureDuplication {
public:
    FakeDuplication(std::shared_ptr<State> state, uint64_t generation, int32_t width, int32_t height)
        : state_(std::move(state)), generation_(generation), width_(width), height_(height) {}

    int32_t output_width() const override { return width_; }
    int32_t output_height() const override { return height_; }

    AcquireResult acquire_next_frame() override {
        std::lock_guard lock(state_->mutex);
        ++state_->polls;
        if (state_->removal_generation != generation_) return CaptureLost{Error("fake device removed")};
        if (state_->script.empty()) return AcquireTimeout{};
        Step step = std::move(state_->script.front());
        state_->script.pop_front();
        if (auto* f = std::get_if<ScriptedFrame>(&step)) {
            pending_ = f->color;
            return f->frame;
        }
        if (auto* lost = std::get_if<CaptureLost>(&step)) return std::move(*lost);
        if (std::holds_alternative<PointerOnly>(step)) return PointerOnly{};
        return AcquireTimeout{};
    }

    Status copy_frame(CaptureImage& image) override {
        FakeColor color;
        {
            std::lock_guard lock(state_->mutex);
            ++state_->copies;
            if (!pending_) return fail("fake copy without a frame");
            color = *pending_;
            pending_.reset();
        }
        for (uint32_t y = 0; y < image.height(); ++y) {
            uint8_t* row = image.pixels() + y * image.stride();
            for (uint32_t x = 0; x < image.width(); ++x) {
                row[4 * x + 0] = color.blue;
                row[4 * x + 1] = color.green;
                row[4 * x + 2] = color.red;
                row[4 * x + 3] = 0;
            }
        }
        return {};
    }

private:
    std::shared_ptr<State> state_;
    uint64_t generation_;
    int32_t width_, height_;
    std::optional<FakeColor> pending_;
};

class FakeDevice final : public CaptureDevice {
public:
    FakeDevice(std::shared_ptr<State> state, uint64_t generation) : state_(std::move(state)), generation_(generation) {}

    bool removed() override {
        std::lock_guard lock(state_->mutex);
        return state_->removal_generation != generation_;
    }

    Result<std::unique_ptr<CaptureDuplication>> duplicate_output(std::string_view device_name) override {
        std::lock_guard lock(state_->mutex);
        state_->duplication_attempts.push_back(state_->time.now_us());
        if (state_->removal_generation != generation_) return fail("fake device removed");
        if (state_->duplication_failure) return fail(*state_->duplication_failure);
        auto it = state_->outputs.find(std::string(device_name));
        if (it == state_->outputs.end()) return fail(fmt::format("no fake output {}", device_name));
        return std::make_unique<FakeDuplication>(state_, generation_, it->second.width, it->second.height);
    }

private:
    std::shared_ptr<State> state_;
    uint64_t generation_;
};

}  // namespace

FakeCaptureBackend::FakeCaptureBackend(TimeSource& time) : state_(std::make_shared<State>(time)) {}
FakeCaptureBackend::~FakeCaptureBackend() = default;

void FakeCaptureBackend::add_output(CaptureOutput output) {
    if (output.adapter_key.empty()) output.adapter_key = "fake";
    std::lock_guard lock(state_->mutex);
    state_->outputs[output.device_name] = std::move(output);
}

void FakeCaptureBackend::remove_output(const std::string& device_name) {
    std::lock_guard lock(state_->mutex);
    state_->outputs.erase(device_name);
}

void FakeCaptureBackend::push_timeout() {
    std::lock_guard lock(state_->mutex);
    state_->script.emplace_back(AcquireTimeout{});
}

void FakeCaptureBackend::push_pointer_only() {
    std::lock_guard lock(state_->mutex);
    state_->script.emplace_back(PointerOnly{});
}

void FakeCaptureBackend::push_frame(uint32_t width, uint32_t height, uint64_t present_age_us, FakeColor color) {
    std::lock_guard lock(state_->mutex);
    state_->script.emplace_back(ScriptedFrame{AcquiredFrame{width, height, present_age_us}, color});
}

void FakeCaptureBackend::push_lost(Error error) {
    std::lock_guard lock(state_->mutex);
    state_->script.emplace_back(CaptureLost{std::move(error)});
}

void FakeCaptureBackend::fail_duplication(std::optional<Error> error) {
    std::lock_guard lock(state_->mutex);
    state_->duplication_failure = std::move(error);
}

void FakeCaptureBackend::fail_device_creation(std::optional<Error> error) {
    std::lock_guard lock(state_->mutex);
    state_->device_failure = std::move(error);
}

void FakeCaptureBackend::remove_devices() {
    std::lock_guard lock(state_->mutex);
    ++state_->removal_generation;
}

int FakeCaptureBackend::devices_created() const {
    std::lock_guard lock(state_->mutex);
    return state_->devices_created;
}

int FakeCaptureBackend::polls() const {
    std::lock_guard lock(state_->mutex);
    return state_->polls;
}

int FakeCaptureBackend::copies() const {
    std::lock_guard lock(state_->mutex);
    return state_->copies;
}

std::vector<uint64_t> FakeCaptureBackend::duplication_attempts() const {
    std::lock_guard lock(state_->mutex);
    return state_->duplication_attempts;
}

Result<CaptureOutput> FakeCaptureBackend::find_output(std::string_view device_name) {
    std::lock_guard lock(state_->mutex);
    auto it = state_->outputs.find(std::string(device_name));
    if (it == state_->outputs.end()) return fail(fmt::format("no fake output {}", device_name));
    return it->second;
}

Result<std::shared_ptr<CaptureDevice>> FakeCaptureBackend::create_device(std::string_view) {
    std::lock_guard lock(state_->mutex);
    if (state_->device_failure) return fail(*state_->device_failure);
    ++state_->devices_created;
    return std::shared_ptr<CaptureDevice>(std::make_shared<FakeDevice>(state_, state_->removal_generation));
}

}  // namespace vesko::testing
