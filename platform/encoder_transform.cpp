#include "platform/encoder_transform.h"

#include <fmt/format.h>

namespace vesko {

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

}  // namespace vesko
