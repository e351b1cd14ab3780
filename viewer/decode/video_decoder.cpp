#include "viewer/decode/video_decoder.h"

#include <cstdlib>

#include <fmt/format.h>

#include "core/base/utf8.h"
#include "core/log/logs.h"

namespace vesko {

DecodeOutput DecodeOutput::failed(Error error) {
    DecodeOutput out;
    out.kind = Kind::Failed;
    out.error = std::move(error);
    return out;
}

bool force_d3d11va_set(const char* value) {
    if (value == nullptr) return false;
    const std::string_view text(value);
    return utf8_valid(text) && !text.empty() && text != "0";
}

Error no_decoder_error(VideoCodec codec, const Error& cause) {
    return cause.context(fmt::format("no {} decoder", codec == VideoCodec::Hevc ? "HEVC" : "H.264"));
}

Error hevc_unsupported_error(const Error& builtin) {
    return Error(fmt::format(
        "这台电脑不能解码 HEVC：显卡没有 HEVC 硬件解码（{:#}），也没有安装「HEVC 视频扩展」。请把编码改为 H.264",
        builtin));
}

LibavDecoder make_libav_decoder(std::unique_ptr<DecoderTransform> transform, uint32_t fps) {
    LibavDecoder decoder;
    decoder.transform = std::move(transform);
    decoder.sample_duration = 10'000'000 / std::max<int64_t>(fps, 1);
    return decoder;
}

Result<LibavDecoder> create_libav_decoder(VideoCodec codec, uint32_t width, uint32_t height, uint32_t fps) {
    DecoderSetup setup;
    setup.codec = codec;
    setup.width = width;
    setup.height = height;
    setup.fps = fps;
    auto transform = open_ffmpeg_decoder(setup);
    if (!transform) {
        if (transform.error().kind() == ErrorKind::NotFound) return fail(no_decoder_error(codec, transform.error()));
        return fail(std::move(transform.error()));
    }
    return make_libav_decoder(std::move(*transform), fps);
}

Result<BuiltinHevcDecoder> create_builtin_decoder(uint32_t width, uint32_t height) {
    return create_builtin_decoder(default_decoder_backend(), width, height);
}

std::string_view libav_decoder_label(VideoCodec codec, bool hardware) {
    if (codec == VideoCodec::Hevc) return hardware ? "HEVC (VAAPI)" : "HEVC (CPU)";
    return hardware ? "H.264 (VAAPI)" : "H.264 (CPU)";
}

Result<VideoDecoder> open_video_decoder(VideoCodec codec, uint32_t width, uint32_t height, uint32_t fps) {
    const bool hevc = codec == VideoCodec::Hevc;
    auto builtin = [&]() -> Result<VideoDecoder> {
        auto decoder = create_builtin_decoder(width, height);
        if (!decoder) return fail(std::move(decoder.error()));
        return VideoDecoder{std::move(*decoder), "HEVC (D3D11VA)", false};
    };
    if (hevc && force_d3d11va_set(std::getenv("VESKO_FORCE_D3D11VA"))) {
        trace("VESKO_FORCE_D3D11VA: using the built-in HEVC decoder");
        return builtin();
    }
    auto libav = create_libav_decoder(codec, width, height, fps);
    if (libav) {
        const bool hardware = libav->transform->hardware();
        return VideoDecoder{std::move(*libav), libav_decoder_label(codec, hardware), false};
    }
    if (!hevc) return fail(std::move(libav.error()));
    trace(fmt::format("no usable Media Foundation HEVC decoder ({:#}); using D3D11VA", libav.error()));
    auto fallback = builtin();
    if (!fallback) return fail(hevc_unsupported_error(fallback.error()));
    return fallback;
}

Result<std::optional<DecodedPicture>> decoder_output_texture(LibavDecoder& decoder) {
    // A decoder that keeps announcing stream changes or empty outputs would hold the
    // render thread here for ever; after a bounded number of rounds it counts as failed.
    for (int round = 0; round < kMaxDrainRounds; ++round) {
        auto event = decoder.transform->process_output();
        if (!event) return fail(std::move(event.error()).context("ProcessOutput"));
        if (auto* picture = std::get_if<DecodedPicture>(&*event)) return std::optional(std::move(*picture));
        if (std::holds_alternative<DecoderNeedMoreInput>(*event)) return std::optional<DecodedPicture>{};
        if (std::holds_alternative<DecoderStreamChange>(*event)) decoder.output_changed = true;
    }
    return fail(Error(fmt::format("decoder gave no picture and asked for no input in {} rounds", kMaxDrainRounds))
                    .context("ProcessOutput"));
}

namespace {

// Takes every picture out until the decoder wants input; the newest one stays in latest.
Status drain(LibavDecoder& decoder, std::optional<DecodedPicture>& latest) {
    for (int pictures = 0;; ++pictures) {
        auto picture = decoder_output_texture(decoder);
        if (!picture) return fail(std::move(picture.error()));
        if (!*picture) return {};
        if (pictures >= kMaxDrainRounds) {
            return fail(Error(fmt::format("decoder gave more than {} pictures for one input", kMaxDrainRounds))
                            .context("ProcessOutput"));
        }
        latest = std::move(*picture);
    }
}

DecodeOutput decode_libav(LibavDecoder& decoder, std::span<const uint8_t> access_unit, uint32_t frame_id) {
    const int64_t sample_time = sample_time_of(frame_id);
    std::optional<DecodedPicture> latest;
    auto input = decoder.transform->process_input(access_unit, sample_time);
    if (!input) return DecodeOutput::failed(std::move(input.error()).context("ProcessInput"));
    if (*input == DecoderInputStatus::NotAccepting) {
        if (auto drained = drain(decoder, latest); !drained) return DecodeOutput::failed(std::move(drained.error()));
        auto retry = decoder.transform->process_input(access_unit, sample_time);
        if (!retry) return DecodeOutput::failed(std::move(retry.error()).context("ProcessInput (retry)"));
        if (*retry == DecoderInputStatus::NotAccepting) {
            return DecodeOutput::failed(Error("the decoder still takes no input").context("ProcessInput (retry)"));
        }
    }
    if (auto drained = drain(decoder, latest); !drained) return DecodeOutput::failed(std::move(drained.error()));
    DecodeOutput out;
    if (latest) {
        out.kind = DecodeOutput::Kind::MediaFoundation;
        out.picture = std::move(latest);
    }
    return out;
}

}  // namespace

DecodeOutput decode_access_unit(VideoDecoder& decoder, std::span<const uint8_t> access_unit, uint32_t frame_id) {
    if (auto* libav = std::get_if<LibavDecoder>(&decoder.kind)) {
        DecodeOutput out = decode_libav(*libav, access_unit, frame_id);
        decoder.output_changed = decoder.output_changed || libav->output_changed;
        libav->output_changed = false;
        return out;
    }
    auto& builtin = std::get<BuiltinHevcDecoder>(decoder.kind);
    auto decoded = decode_builtin_access_unit(builtin, access_unit);
    decoder.output_changed = decoder.output_changed || builtin.output_changed;
    builtin.output_changed = false;
    if (!decoded) return DecodeOutput::failed(std::move(decoded.error()));
    DecodeOutput out;
    if (!*decoded) return out;
    out.kind = DecodeOutput::Kind::D3d11va;
    DecodedPicture picture;
    picture.layout = PictureLayout::Nv12;
    picture.sample_time = sample_time_of(frame_id);
    picture.surface = builtin.backend->surface_array_id();
    picture.subresource = (*decoded)->surface;
    if (auto planes = builtin.backend->surface_planes((*decoded)->surface)) {
        picture.width = builtin.coded_width;
        picture.height = builtin.coded_height;
        picture.planes = {planes->luma, planes->chroma, nullptr};
        picture.strides = {planes->pitch, planes->pitch, 0};
    }
    picture.keep_alive = std::move((*decoded)->marker);
    out.picture = std::move(picture);
    return out;
}

void flush_decoder(VideoDecoder& decoder) {
    if (auto* libav = std::get_if<LibavDecoder>(&decoder.kind)) {
        libav->transform->flush();
    } else if (auto* builtin = std::get_if<BuiltinHevcDecoder>(&decoder.kind)) {
        flush_builtin_decoder(*builtin);
    }
}

}  // namespace vesko
