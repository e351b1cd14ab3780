#include "platform/encoder_transform.h"

#include <utility>

#include <fmt/format.h>

namespace vesko {

namespace {

class OnlyEncoders final : public EncoderEnumerator {
public:
    OnlyEncoders(VideoCodec codec, std::vector<std::shared_ptr<EncoderCandidate>> candidates)
        : codec_(codec), candidates_(std::move(candidates)) {}
    std::vector<std::shared_ptr<EncoderCandidate>> find(VideoCodec codec) override {
        if (codec != codec_) return {};
        return candidates_;
    }

private:
    VideoCodec codec_;
    std::vector<std::shared_ptr<EncoderCandidate>> candidates_;
};

}  // namespace

std::string vendor_text(uint32_t vendor_id) { return fmt::format("VEN_{:04X}", vendor_id); }

MediaSubtype media_subtype_of(VideoCodec codec) {
    return codec == VideoCodec::Hevc ? MediaSubtype::Hevc : MediaSubtype::H264;
}

std::string_view codec_property_name(CodecProperty property) {
    switch (property) {
        case CodecProperty::LowLatencyMode: return "LowLatencyMode";
        case CodecProperty::RateControlMode: return "RateControlMode";
        case CodecProperty::MeanBitRate: return "MeanBitRate";
        case CodecProperty::GopSize: return "GopSize";
        case CodecProperty::BPictureCount: return "BPictureCount";
        case CodecProperty::ForceKeyFrame: return "ForceKeyFrame";
    }
    return "?";
}

std::unique_ptr<EncoderEnumerator> only_encoders(VideoCodec codec,
                                                 std::vector<std::shared_ptr<EncoderCandidate>> candidates) {
    return std::make_unique<OnlyEncoders>(codec, std::move(candidates));
}

}  // namespace vesko
