// Video encoders driven by events: the candidates this machine offers, and the
// asynchronous transform each of them opens into.
//
// A transform asks for input and announces output through events that one thread takes
// with next_event(); the owner answers them with process_input() and process_output().
// The events stay even where the backend is libavcodec's send/receive: the capture thread
// hands a picture over only when the encoder asked for one and never waits for an encode,
// so capture and encode overlap and a slow encoder holds capture back instead of queueing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/video_codec.h"
#include "platform/nv12_picture.h"

namespace vesko {

enum class MediaSubtype { Nv12, H264, Hevc };

// The output subtype of an encoder for codec.
MediaSubtype media_subtype_of(VideoCodec codec);

// "VEN_10DE": how a candidate names the PCI vendor of its device.
std::string vendor_text(uint32_t vendor_id);

// The format of the transform's input (NV12 pictures) or of its output (a codec).
struct MediaType {
    MediaSubtype subtype = MediaSubtype::Nv12;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps_num = 1;
    uint32_t fps_den = 1;
    bool limited_range = false;  // luma 16-235
    bool bt709 = false;          // BT.709 primaries, matrix and transfer
    // Output types only.
    uint32_t avg_bitrate = 0;  // bits per second
    uint32_t profile = 0;      // 100 H.264 High, 1 HEVC Main
};

// The settings of the transform's codec interface. Values are unsigned 32-bit; booleans are 0 or 1.
enum class CodecProperty {
    LowLatencyMode,
    RateControlMode,  // 0 constant bitrate
    MeanBitRate,      // bits per second
    GopSize,          // frames from one keyframe to the next
    BPictureCount,
    ForceKeyFrame,  // 1: the next input picture becomes a keyframe
};

std::string_view codec_property_name(CodecProperty property);

// May be called from any thread, also while the event thread is inside next_event().
class CodecSettings {
public:
    virtual ~CodecSettings() = default;
    virtual Status set_value(CodecProperty property, uint32_t value) = 0;
    virtual Result<uint32_t> get_value(CodecProperty property) = 0;
};

enum class TransformMessage { BeginStreaming, StartOfStream, EndOfStream, Drain, EndStreaming };

// Event types as the transform numbers them; next_event() may also return others.
enum class TransformEvent : uint32_t { NeedInput = 601, HaveOutput = 602, DrainComplete = 603 };

struct InputSample {
    Nv12Picture picture;
    int64_t time = 0;      // 100-ns units, increasing from one sample to the next
    int64_t duration = 0;  // 100-ns units
};

struct OutputSample {
    std::vector<uint8_t> data;  // Annex-B NAL units
    int64_t time = 0;           // the time of the input sample it was made from
    bool clean_point = false;   // decodable on its own
};

// One open encoder. next_event() is called by one thread only; process_input(),
// process_output() and send_message() are called one at a time (the caller serialises them).
class EncoderTransform {
public:
    virtual ~EncoderTransform() = default;

    // The codec interface; null when the transform has none. Lives as long as the transform.
    virtual CodecSettings* codec_api() = 0;

    virtual Status set_output_type(const MediaType& type) = 0;
    virtual Status set_input_type(const MediaType& type) = 0;
    virtual Status send_message(TransformMessage message) = 0;

    // Blocks until the next event. Fails once the transform has been shut down.
    virtual Result<TransformEvent> next_event() = 0;
    // Hands over one picture; the transform keeps the picture's lease while it reads it.
    virtual Status process_input(InputSample sample) = 0;
    // The next finished access unit; none when the transform has nothing ready.
    virtual Result<std::optional<OutputSample>> process_output() = 0;
    // The parameter sets of the current output type, for keyframes that come without them.
    virtual Result<std::vector<uint8_t>> sequence_header() = 0;
    // Stops the transform: next_event() fails from now on, queued work is dropped.
    virtual void shutdown() = 0;
};

// One encoder the machine offers; opening it may still fail.
class EncoderCandidate {
public:
    virtual ~EncoderCandidate() = default;
    virtual std::string friendly_name() const = 0;
    // vendor_text() of the PCI vendor of the device it runs on; empty when it runs on no device.
    virtual std::string hardware_vendor_id() const = 0;
    // It runs on video hardware; false for an encoder that runs on the processors.
    virtual bool hardware() const = 0;
    virtual Result<std::shared_ptr<EncoderTransform>> activate() = 0;
};

class EncoderEnumerator {
public:
    virtual ~EncoderEnumerator() = default;
    // The encoders for codec that take NV12 input, the machine's hardware first.
    virtual std::vector<std::shared_ptr<EncoderCandidate>> find(VideoCodec codec) = 0;
};

// The encoders of this machine.
EncoderEnumerator& system_encoders();

// Offers only these candidates, and only for codec: whoever opens an encoder through it
// gets one of them or none, never another encoder tried in their place.
std::unique_ptr<EncoderEnumerator> only_encoders(VideoCodec codec,
                                                 std::vector<std::shared_ptr<EncoderCandidate>> candidates);

}  // namespace vesko
