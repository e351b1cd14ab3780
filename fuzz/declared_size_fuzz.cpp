// Hostile access units through the check of the picture size their SPS units declare,
// which the viewer runs before the decoder sees a frame. The first byte's low bit picks
// the codec (0 H.264, 1 HEVC); the rest is the access unit. Beyond "no crash, no
// out-of-bounds read": sizes are whole macroblocks (H.264), an HEVC SPS the full parser
// accepts never declares more than the check found, and the codec library, given a unit
// the check lets through, opens no picture larger than the check allows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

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

// The picture size the library's decoder sets up for the unit: the coded size, which it
// takes from the SPS as soon as a slice refers to it, even when the slice fails.
std::pair<int, int> library_picture_size(VideoCodec codec, ByteView access_unit) {
    const AVCodec* decoder = avcodec_find_decoder(codec == VideoCodec::Hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    require(decoder != nullptr);
    AVCodecContext* context = avcodec_alloc_context3(decoder);
    AVPacket* packet = av_packet_alloc();
    require(context != nullptr && packet != nullptr);
    context->thread_count = 1;
    require(avcodec_open2(context, decoder, nullptr) == 0);
    require(av_new_packet(packet, static_cast<int>(access_unit.size())) == 0);
    std::memcpy(packet->data, access_unit.data(), access_unit.size());
    (void)avcodec_send_packet(context, packet);
    const std::pair<int, int> size{context->coded_width, context->coded_height};
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return size;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}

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
    if (!fits) return 0;
    const auto [width, height] = library_picture_size(codec, access_unit);
    require(width <= 1920 + int{kDeclaredSizeSlack} && height <= 1080 + int{kDeclaredSizeSlack});
    return 0;
}
