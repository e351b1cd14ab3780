// The viewer's decoder of one stream and the rule that picks it.
//
// The codec library's decoder (`LibavDecoder`, libavcodec through DecoderTransform) decodes
// H.264 and HEVC; the built-in HEVC decoder (`BuiltinHevcDecoder`) has no GPU to run on here,
// so creating it always fails and HEVC falls back to the codec library. One thread at a
// time uses a VideoDecoder (the render thread).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "core/base/error.h"
#include "core/base/video_codec.h"
#include "platform/decoded_picture.h"
#include "platform/decoder_transform.h"
#include "viewer/decode/hevc_decoder.h"

namespace vesko {

// Rounds of one drain that may pass without a picture, and pictures one access unit may
// yield, before the decoder counts as misbehaving.
inline constexpr int kMaxDrainRounds = 16;

inline constexpr std::string_view kBuiltinHevcUnavailable = "the GPU has no HEVC Main hardware decoder";

struct LibavDecoder {
    std::unique_ptr<DecoderTransform> transform;
    int64_t sample_duration = 0;  // 100 ns units: 10,000,000 / max(fps, 1)
    bool output_changed = false;  // moved into VideoDecoder's flag after every decode
};

struct VideoDecoder {
    std::variant<LibavDecoder, BuiltinHevcDecoder> kind;
    std::string_view label;       // what decodes, as the user sees it: "H.264 (CPU)"
    bool output_changed = false;  // the output's size or format changed; the render thread clears it
};

// The outcome of one access unit.
struct DecodeOutput {
    enum class Kind { Failed, NoPicture, MediaFoundation, D3d11va };
    Kind kind = Kind::NoPicture;
    std::optional<Error> error;             // Failed
    std::optional<DecodedPicture> picture;  // MediaFoundation, D3d11va

    static DecodeOutput failed(Error error);
    bool has_picture() const { return picture.has_value(); }
};

// The sample time stamped on the input of a frame: its id in steps of 1 ms of 100 ns units.
inline int64_t sample_time_of(uint32_t frame_id) { return static_cast<int64_t>(frame_id) * 10'000; }

// Whether VESKO_FORCE_D3D11VA asks for the built-in decoder: it exists, is valid UTF-8,
// is not empty and is not exactly "0". Null means unset.
bool force_d3d11va_set(const char* value);

// "no H.264 decoder: ..." / "no HEVC decoder: ...".
Error no_decoder_error(VideoCodec codec, const Error& cause);
// The user's message that this PC cannot decode HEVC, with the built-in decoder's error.
Error hevc_unsupported_error(const Error& builtin);

Result<LibavDecoder> create_libav_decoder(VideoCodec codec, uint32_t width, uint32_t height, uint32_t fps);
// Around a transform opened elsewhere (tests hand in fakes).
LibavDecoder make_libav_decoder(std::unique_ptr<DecoderTransform> transform, uint32_t fps);
// The built-in decoder over this machine's adapter.
Result<BuiltinHevcDecoder> create_builtin_decoder(uint32_t width, uint32_t height);

// The decoder for a stream: the codec library for H.264; for HEVC the built-in decoder
// when forced, else the codec library with the built-in decoder as the fallback. Traces
// its choice.
Result<VideoDecoder> open_video_decoder(VideoCodec codec, uint32_t width, uint32_t height, uint32_t fps);
// The label of a codec library decoder.
std::string_view libav_decoder_label(VideoCodec codec, bool hardware);

// One whole access unit in Annex-B form.
DecodeOutput decode_access_unit(VideoDecoder& decoder, std::span<const uint8_t> access_unit, uint32_t frame_id);
// Takes the next picture out of the decoder; none once it needs more input.
Result<std::optional<DecodedPicture>> decoder_output_texture(LibavDecoder& decoder);
// Drops what the decoder holds so decoding can start again at the next keyframe.
void flush_decoder(VideoDecoder& decoder);

}  // namespace vesko
