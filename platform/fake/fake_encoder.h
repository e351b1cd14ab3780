// Encoder transforms whose events, outputs and faults a test decides, and an enumerator
// that offers them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/encoder_transform.h"

namespace vesko::testing {

struct FakeEncoderBehaviour {
    bool has_codec_api = true;
    // Non-empty: the step fails with this text.
    std::string output_type_error;
    std::string input_type_error;
    std::string begin_streaming_error;
    std::string drain_error;
    // A drain is answered with DrainComplete at once; otherwise never.
    bool drain_completes = true;
    // next_event() fails after shutdown(); otherwise it keeps blocking until unblock().
    bool shutdown_ends_events = true;
    // NeedInput events at the start of the stream and after each accepted input.
    uint32_t initial_requests = 1;
    bool request_after_input = true;
    // Each input comes back as one output sample: keyframe_bytes for a forced keyframe,
    // frame_bytes otherwise, with the input's time; clean_point set for forced keyframes
    // when keyframe_clean_point.
    bool echo_inputs = true;
    std::vector<uint8_t> frame_bytes = {0, 0, 0, 1, 0x41, 0x9a};
    std::vector<uint8_t> keyframe_bytes = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88};
    bool keyframe_clean_point = false;
    std::vector<uint8_t> sequence_header;
};

class FakeEncoderTransform final : public EncoderTransform, public CodecSettings {
public:
    explicit FakeEncoderTransform(FakeEncoderBehaviour behaviour = {});

    CodecSettings* codec_api() override;
    Status set_output_type(const MediaType& type) override;
    Status set_input_type(const MediaType& type) override;
    Status send_message(TransformMessage message) override;
    Result<TransformEvent> next_event() override;
    Status process_input(InputSample sample) override;
    Result<std::optional<OutputSample>> process_output() override;
    Result<std::vector<uint8_t>> sequence_header() override;
    void shutdown() override;
    Status set_value(CodecProperty property, uint32_t value) override;
    Result<uint32_t> get_value(CodecProperty property) override;

    // Test controls.
    void push_event(uint32_t type);
    // Queues an output (or a failure of ProcessOutput) and announces it with HaveOutput.
    void push_output(Result<OutputSample> output);
    // Lets a next_event() that ignores shutdown return (with a failure).
    void unblock();

    // What happened, in order.
    struct Input {
        int64_t time;
        int64_t duration;
        bool keyframe;
        uint32_t width;
    };
    std::vector<Input> inputs() const;
    std::vector<TransformMessage> messages() const;
    std::vector<std::pair<CodecProperty, uint32_t>> value_log() const;
    std::optional<MediaType> output_type() const;
    std::optional<MediaType> input_type() const;
    bool was_shut_down() const;

private:
    FakeEncoderBehaviour behaviour_;
    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    std::deque<uint32_t> events_;
    std::deque<Result<OutputSample>> outputs_;
    std::vector<Input> inputs_;
    std::vector<TransformMessage> messages_;
    std::vector<std::pair<CodecProperty, uint32_t>> value_log_;
    std::map<CodecProperty, uint32_t> values_;
    std::optional<MediaType> output_type_;
    std::optional<MediaType> input_type_;
    bool force_keyframe_ = false;
    bool shut_down_ = false;
    bool unblocked_ = false;
};

class FakeEncoderCandidate final : public EncoderCandidate {
public:
    FakeEncoderCandidate(std::string name, std::string vendor, std::shared_ptr<FakeEncoderTransform> transform);
    // A candidate whose activation fails with error.
    FakeEncoderCandidate(std::string name, std::string vendor, std::string error);

    std::string friendly_name() const override { return name_; }
    std::string hardware_vendor_id() const override { return vendor_; }
    bool hardware() const override { return hardware_; }
    Result<std::shared_ptr<EncoderTransform>> activate() override;

    // From now on it says it runs on the processors.
    void mark_software() { hardware_ = false; }
    int activations() const;

private:
    std::string name_;
    std::string vendor_;
    std::shared_ptr<FakeEncoderTransform> transform_;
    std::string error_;
    bool hardware_ = true;
    mutable std::mutex mutex_;  // guards activations_
    int activations_ = 0;
};

class FakeEncoderEnumerator final : public EncoderEnumerator {
public:
    void add(VideoCodec codec, std::shared_ptr<EncoderCandidate> candidate);
    std::vector<std::shared_ptr<EncoderCandidate>> find(VideoCodec codec) override;

private:
    std::mutex mutex_;  // guards candidates_
    std::map<VideoCodec, std::vector<std::shared_ptr<EncoderCandidate>>> candidates_;
};

}  // namespace vesko::testing
