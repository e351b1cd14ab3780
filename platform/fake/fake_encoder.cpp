#include "platform/fake/fake_encoder.h"

#include <utility>

namespace vesko::testing {

FakeEncoderTransform::FakeEncoderTransform(FakeEncoderBehaviour behaviour) : behaviour_(std::move(behaviour)) {}

CodecSettings* FakeEncoderTransform::codec_api() { return behaviour_.has_codec_api ? this : nullptr; }

Status FakeEncoderTransform::set_output_type(const MediaType& type) {
    if (!behaviour_.output_type_error.empty()) return fail(behaviour_.output_type_error);
    std::lock_guard lock(mutex_);
    output_type_ = type;
    return {};
}

Status FakeEncoderTransform::set_input_type(const MediaType& type) {
    if (!behaviour_.input_type_error.empty()) return fail(behaviour_.input_type_error);
    std::lock_guard lock(mutex_);
    input_type_ = type;
    return {};
}

Status FakeEncoderTransform::send_message(TransformMessage message) {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
    switch (message) {
        case TransformMessage::BeginStreaming:
            if (!behaviour_.begin_streaming_error.empty()) return fail(behaviour_.begin_streaming_error);
            break;
        case TransformMessage::StartOfStream:
            for (uint32_t i = 0; i < behaviour_.initial_requests; ++i) {
                events_.push_back(static_cast<uint32_t>(TransformEvent::NeedInput));
            }
            break;
        case TransformMessage::Drain:
            if (!behaviour_.drain_error.empty()) return fail(behaviour_.drain_error);
            if (behaviour_.drain_completes) events_.push_back(static_cast<uint32_t>(TransformEvent::DrainComplete));
            break;
        case TransformMessage::EndOfStream:
        case TransformMessage::EndStreaming: break;
    }
    changed_.notify_all();
    return {};
}

Result<TransformEvent> FakeEncoderTransform::next_event() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (unblocked_ || (shut_down_ && behaviour_.shutdown_ends_events)) return fail("transform shut down");
        if (!events_.empty()) {
            const uint32_t type = events_.front();
            events_.pop_front();
            return static_cast<TransformEvent>(type);
        }
        changed_.wait(lock);
    }
}

Status FakeEncoderTransform::process_input(InputSample sample) {
    std::lock_guard lock(mutex_);
    const bool keyframe = std::exchange(force_keyframe_, false);
    inputs_.push_back({sample.time, sample.duration, keyframe, sample.picture.width});
    if (behaviour_.echo_inputs) {
        OutputSample output;
        output.data = keyframe ? behaviour_.keyframe_bytes : behaviour_.frame_bytes;
        output.time = sample.time;
        output.clean_point = keyframe && behaviour_.keyframe_clean_point;
        outputs_.push_back(std::move(output));
        events_.push_back(static_cast<uint32_t>(TransformEvent::HaveOutput));
    }
    if (behaviour_.request_after_input) events_.push_back(static_cast<uint32_t>(TransformEvent::NeedInput));
    changed_.notify_all();
    return {};
}

Result<std::optional<OutputSample>> FakeEncoderTransform::process_output() {
    std::lock_guard lock(mutex_);
    if (outputs_.empty()) return std::optional<OutputSample>();
    Result<OutputSample> output = std::move(outputs_.front());
    outputs_.pop_front();
    if (!output) return fail(std::move(output.error()));
    return std::optional<OutputSample>(std::move(*output));
}

Result<std::vector<uint8_t>> FakeEncoderTransform::sequence_header() {
    if (behaviour_.sequence_header.empty()) return fail("no sequence header");
    return behaviour_.sequence_header;
}

void FakeEncoderTransform::shutdown() {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    changed_.notify_all();
}

Status FakeEncoderTransform::set_value(CodecProperty property, uint32_t value) {
    std::lock_guard lock(mutex_);
    value_log_.emplace_back(property, value);
    if (property == CodecProperty::ForceKeyFrame) force_keyframe_ = value != 0;
    values_[property] = value;
    return {};
}

Result<uint32_t> FakeEncoderTransform::get_value(CodecProperty property) {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(property);
    if (it == values_.end()) return fail("not set");
    return it->second;
}

void FakeEncoderTransform::push_event(uint32_t type) {
    std::lock_guard lock(mutex_);
    events_.push_back(type);
    changed_.notify_all();
}

void FakeEncoderTransform::push_output(Result<OutputSample> output) {
    std::lock_guard lock(mutex_);
    outputs_.push_back(std::move(output));
    events_.push_back(static_cast<uint32_t>(TransformEvent::HaveOutput));
    changed_.notify_all();
}

void FakeEncoderTransform::unblock() {
    std::lock_guard lock(mutex_);
    unblocked_ = true;
    changed_.notify_all();
}

std::vector<FakeEncoderTransform::Input> FakeEncoderTransform::inputs() const {
    std::lock_guard lock(mutex_);
    return inputs_;
}

std::vector<TransformMessage> FakeEncoderTransform::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<std::pair<CodecProperty, uint32_t>> FakeEncoderTransform::value_log() const {
    std::lock_guard lock(mutex_);
    return value_log_;
}

std::optional<MediaType> FakeEncoderTransform::output_type() const {
    std::lock_guard lock(mutex_);
    return output_type_;
}

std::optional<MediaType> FakeEncoderTransform::input_type() const {
    std::lock_guard lock(mutex_);
    return input_type_;
}

bool FakeEncoderTransform::was_shut_down() const {
    std::lock_guard lock(mutex_);
    return shut_down_;
}

FakeEncoderCandidate::FakeEncoderCandidate(std::string name, std::string vendor,
                                           std::shared_ptr<FakeEncoderTransform> transform)
    : name_(std::move(name)), vendor_(std::move(vendor)), transform_(std::move(transform)) {}

FakeEncoderCandidate::FakeEncoderCandidate(std::string name, std::string vendor, std::string error)
    : name_(std::move(name)), vendor_(std::move(vendor)), error_(std::move(error)) {}

Result<std::shared_ptr<EncoderTransform>> FakeEncoderCandidate::activate() {
    {
        std::lock_guard lock(mutex_);
        ++activations_;
    }
    if (!transform_) return fail(error_);
    return std::shared_ptr<EncoderTransform>(transform_);
}

int FakeEncoderCandidate::activations() const {
    std::lock_guard lock(mutex_);
    return activations_;
}

void FakeEncoderEnumerator::add(VideoCodec codec, std::shared_ptr<EncoderCandidate> candidate) {
    std::lock_guard lock(mutex_);
    candidates_[codec].push_back(std::move(candidate));
}

std::vector<std::shared_ptr<EncoderCandidate>> FakeEncoderEnumerator::find(VideoCodec codec) {
    std::lock_guard lock(mutex_);
    const auto it = candidates_.find(codec);
    if (it == candidates_.end()) return {};
    return it->second;
}

}  // namespace vesko::testing
