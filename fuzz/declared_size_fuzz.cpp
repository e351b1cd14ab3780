// Hostile access units through the check of the picture size their SPS units declare,
// which the viewer runs before the decoder sees a frame. The first byte's low bit picks
// the codec (0 H.264, 1 HEVC); the rest is the access unit. Beyond "no crash, no
// out-of-bounds read": sizes are whole macroblocks (H.264), and an HEVC SPS the full
// parser accepts never declares more than the check found.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/hevc/hevc_bitstream.h"
#include "core/hevc/hevc_params.h"
#include "core/viewer/declared_size.h"

using namespace vesko;

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

void check_h264(const DeclaredSize& size) {
    for (uint32_t side : {size.width, size.height}) require(side >= 16 && (side % 16 == 0 || side == UINT32_MAX));
}

void check_hevc(ByteView access_unit, const std::optional<DeclaredSize>& declared) {
    for (ByteView nal : split_annexb(access_unit)) {
        if (nal_unit_type(nal) != kNalSps) continue;
        auto sps = parse_sps(nal);
        if (!sps) continue;
        require(declared.has_value());
        require(sps->pic_width_in_luma_samples <= declared->width);
        require(sps->pic_height_in_luma_samples <= declared->height);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const VideoCodec codec = (data[0] & 1) != 0 ? VideoCodec::Hevc : VideoCodec::H264;
    const ByteView access_unit(data + 1, size - 1);
    auto declared = declared_picture_size(codec, access_unit);
    if (!declared) {
        require(!check_declared_size(codec, access_unit, 65535, 65535));
        return 0;
    }
    if (codec == VideoCodec::H264 && *declared) check_h264(**declared);
    if (codec == VideoCodec::Hevc) check_hevc(access_unit, *declared);
    const bool fits = !*declared || ((*declared)->width <= 1920 + kDeclaredSizeSlack &&
                                     (*declared)->height <= 1080 + kDeclaredSizeSlack);
    require(check_declared_size(codec, access_unit, 1920, 1080).has_value() == fits);
    return 0;
}
