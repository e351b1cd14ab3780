// A synchronous video decoder in the send/receive shape: the caller offers one access
// unit with process_input(), then takes what came out with process_output() until it
// answers NeedMoreInput.
//
// Progress: after Accepted, repeated process_output() calls end in NeedMoreInput unless
// the decoder misbehaves, which is why callers bound their drains. NotAccepting means the
// decoder holds output that must be taken first; the same input may then be offered again.
// One thread at a time uses a transform. A returned picture stays valid for as long as
// its keep_alive is held, also after the transform is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <variant>

#include "core/base/error.h"
#include "core/base/video_codec.h"
#include "platform/decoded_picture.h"

namespace vesko {

enum class DecoderInputStatus { Accepted, NotAccepting };

struct DecoderNeedMoreInput {};
// The output's size or format changed; the next call returns the first picture of the
// new format. Whoever caches per-surface state drops it.
struct DecoderStreamChange {};
// A call that produced nothing but asks to be called again.
struct DecoderNoSample {};
using DecoderOutputEvent = std::variant<DecodedPicture, DecoderNeedMoreInput, DecoderStreamChange, DecoderNoSample>;

class DecoderTransform {
public:
    virtual ~DecoderTransform() = default;
    // sample_time is stamped on the input and comes back on the picture made from it.
    virtual Result<DecoderInputStatus> process_input(std::span<const uint8_t> access_unit, int64_t sample_time) = 0;
    virtual Result<DecoderOutputEvent> process_output() = 0;
    // Drops every queued input and output; decoding starts again at the next keyframe.
    virtual void flush() = 0;
    // Decodes on a GPU (else on the CPU).
    virtual bool hardware() const = 0;
};

// How libavcodec spreads one decoder over threads; Default is the codec's own choice.
struct DecoderThreads {
    enum class Kind { Default, Slice, Frame };
    Kind kind = Kind::Default;
    int count = 0;
};

struct DecoderSetup {
    VideoCodec codec = VideoCodec::H264;
    uint32_t width = 0;  // hints; the stream's parameter sets decide
    uint32_t height = 0;
    uint32_t fps = 60;
    bool allow_hardware = true;
    DecoderThreads threads;  // benchmarks compare the alternatives
};

// libavcodec: VAAPI on the first render node that opens, else the software decoder.
Result<std::unique_ptr<DecoderTransform>> open_ffmpeg_decoder(const DecoderSetup& setup);

// Whether this build of libavcodec has an HEVC decoder at all (hardware or not).
bool ffmpeg_has_hevc_decoder();

}  // namespace vesko
