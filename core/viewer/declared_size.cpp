#include "core/viewer/declared_size.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/hevc/hevc_bitstream.h"
#include "core/hevc/hevc_params.h"

namespace vesko {

namespace {

constexpr uint8_t kH264NalSps = 7;
// The high profiles whose SPS carries chroma_format_idc and the bit depths (H.264 7.3.2.1.1).
constexpr std::array<uint32_t, 13> kH264ChromaProfiles = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
// Profiles the codec library reads otherwise (libavcodec 5.1: 134, 135 and 139 without those
// fields, the withdrawn High 4:4:4 profile 144 with them): the larger of both readings
// stands, since a decoder may take either.
constexpr std::array<uint32_t, 4> kH264DisputedProfiles = {134, 135, 139, 144};
// Enough RBSP for every field up to the size, scaling lists included.
constexpr size_t kH264SizeRbspBytes = 1024;

#define SPS_READ(target, expr)                                                       \
    do {                                                                             \
        auto sps_read_ = (expr);                                                     \
        if (!sps_read_) return std::unexpected(std::move(sps_read_.error()));        \
        target = static_cast<std::remove_reference_t<decltype(target)>>(*sps_read_); \
    } while (0)

// scaling_list() of H.264 7.3.2.1.1.1, read over.
Status skip_scaling_list(BitReader& r, int size) {
    int32_t last = 8;
    int32_t next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) {
            int32_t delta = 0;
            SPS_READ(delta, r.read_se_range(-128, 127, "delta_scale"));
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
    return {};
}

uint32_t blocks_to_samples(uint64_t blocks, uint64_t block_size) {
    return static_cast<uint32_t>(std::min<uint64_t>(blocks * block_size, UINT32_MAX));
}

Error size_error(const Error& cause) { return cause.context("SPS"); }

DeclaredSize larger(const DeclaredSize& a, const DeclaredSize& b) {
    return DeclaredSize{std::max(a.width, b.width), std::max(a.height, b.height)};
}

// The SPS after profile_idc, read with or without the fields the high profiles add.
Result<DeclaredSize> read_h264_sps_size(ByteView rbsp_after_profile, bool chroma_fields) {
    BitReader r(rbsp_after_profile);
    uint32_t ignored = 0;
    SPS_READ(ignored, r.read_bits(16));  // constraint flags, level_idc
    SPS_READ(ignored, r.read_ue_max(31, "seq_parameter_set_id"));
    if (chroma_fields) {
        uint32_t chroma_format_idc = 0;
        SPS_READ(chroma_format_idc, r.read_ue_max(3, "chroma_format_idc"));
        if (chroma_format_idc == 3) SPS_READ(ignored, r.read_flag());  // separate_colour_plane_flag
        SPS_READ(ignored, r.read_ue_max(6, "bit_depth_luma_minus8"));
        SPS_READ(ignored, r.read_ue_max(6, "bit_depth_chroma_minus8"));
        SPS_READ(ignored, r.read_flag());  // qpprime_y_zero_transform_bypass_flag
        bool scaling_matrix = false;
        SPS_READ(scaling_matrix, r.read_flag());
        if (scaling_matrix) {
            for (int i = 0; i < (chroma_format_idc != 3 ? 8 : 12); ++i) {
                bool present = false;
                SPS_READ(present, r.read_flag());
                if (!present) continue;
                if (auto skipped = skip_scaling_list(r, i < 6 ? 16 : 64); !skipped) return fail(skipped.error());
            }
        }
    }
    SPS_READ(ignored, r.read_ue_max(12, "log2_max_frame_num_minus4"));
    uint32_t poc_type = 0;
    SPS_READ(poc_type, r.read_ue_max(2, "pic_order_cnt_type"));
    if (poc_type == 0) {
        SPS_READ(ignored, r.read_ue_max(12, "log2_max_pic_order_cnt_lsb_minus4"));
    } else if (poc_type == 1) {
        int32_t offset = 0;
        SPS_READ(ignored, r.read_flag());  // delta_pic_order_always_zero_flag
        SPS_READ(offset, r.read_se_range(INT32_MIN, INT32_MAX, "offset_for_non_ref_pic"));
        SPS_READ(offset, r.read_se_range(INT32_MIN, INT32_MAX, "offset_for_top_to_bottom_field"));
        uint32_t cycle = 0;
        SPS_READ(cycle, r.read_ue_max(255, "num_ref_frames_in_pic_order_cnt_cycle"));
        for (uint32_t i = 0; i < cycle; ++i) {
            SPS_READ(offset, r.read_se_range(INT32_MIN, INT32_MAX, "offset_for_ref_frame"));
        }
    }
    SPS_READ(ignored, r.read_ue());    // max_num_ref_frames
    SPS_READ(ignored, r.read_flag());  // gaps_in_frame_num_value_allowed_flag
    uint32_t width_mbs_minus1 = 0;
    uint32_t height_map_units_minus1 = 0;
    bool frame_mbs_only = false;
    SPS_READ(width_mbs_minus1, r.read_ue());
    SPS_READ(height_map_units_minus1, r.read_ue());
    SPS_READ(frame_mbs_only, r.read_flag());
    // Equations 7-13 and 7-18: field coding doubles the map units' height.
    return DeclaredSize{blocks_to_samples(uint64_t{width_mbs_minus1} + 1, 16),
                        blocks_to_samples((uint64_t{height_map_units_minus1} + 1) * (frame_mbs_only ? 1 : 2), 16)};
}

// The SPS from profile_idc on; for the disputed profiles the larger of both readings.
Result<DeclaredSize> read_h264_rbsp_size(ByteView rbsp) {
    if (rbsp.empty()) return fail("truncated header", ErrorKind::InvalidData);
    const uint32_t profile_idc = rbsp[0];
    const ByteView after_profile = rbsp.subspan(1);
    const bool listed =
        std::find(kH264ChromaProfiles.begin(), kH264ChromaProfiles.end(), profile_idc) != kH264ChromaProfiles.end();
    if (std::find(kH264DisputedProfiles.begin(), kH264DisputedProfiles.end(), profile_idc) ==
        kH264DisputedProfiles.end()) {
        return read_h264_sps_size(after_profile, listed);
    }
    auto with_fields = read_h264_sps_size(after_profile, true);
    if (!with_fields) return with_fields;
    auto without_fields = read_h264_sps_size(after_profile, false);
    if (!without_fields) return without_fields;
    return larger(*with_fields, *without_fields);
}

}  // namespace

Result<DeclaredSize> parse_h264_sps_size(ByteView nal) {
    if (nal.size() < 2) return fail("truncated header", ErrorKind::InvalidData);
    // profile_idc is the RBSP's first byte: a zero one with zero constraint flags is
    // followed by an emulation-prevention byte.
    const Bytes rbsp = unescape_rbsp(nal, kH264SizeRbspBytes, 1);
    auto size = read_h264_rbsp_size(rbsp);
    if (!size) return size;
    // The codec library reads an SPS it refuses once more from its escaped bytes,
    // emulation-prevention bytes and all, and may take what that reading finds. Its
    // Exp-Golomb reader takes codes this one refuses, so an escaped reading that fails
    // here fails the unit.
    const ByteView escaped = nal.subspan(1, std::min(nal.size() - 1, kH264SizeRbspBytes));
    if (std::equal(rbsp.begin(), rbsp.end(), escaped.begin())) return size;
    auto again = read_h264_rbsp_size(escaped);
    if (!again) return fail(std::move(again.error()).context("escaped bytes"));
    return larger(*size, *again);
}

Result<std::optional<DeclaredSize>> declared_picture_size(VideoCodec codec, ByteView access_unit) {
    std::optional<DeclaredSize> largest;
    for (ByteView nal : split_annexb(access_unit)) {
        std::optional<Result<DeclaredSize>> size;
        if (codec == VideoCodec::H264 && (nal[0] & 0x1f) == kH264NalSps) size = parse_h264_sps_size(nal);
        if (codec == VideoCodec::Hevc && nal_unit_type(nal) == kNalSps) {
            auto sps = parse_sps_picture_size(nal);
            if (!sps) return fail(size_error(sps.error()));
            size = DeclaredSize{sps->width, sps->height};
        }
        if (!size) continue;
        if (!*size) return fail(size_error(size->error()));
        if (!largest) largest = DeclaredSize{};
        largest->width = std::max(largest->width, (*size)->width);
        largest->height = std::max(largest->height, (*size)->height);
    }
    return largest;
}

Status check_declared_size(VideoCodec codec, ByteView access_unit, uint32_t announced_width,
                           uint32_t announced_height) {
    auto declared = declared_picture_size(codec, access_unit);
    if (!declared) return fail(std::move(declared.error()));
    if (!*declared) return {};
    const uint64_t max_width = uint64_t{announced_width} + kDeclaredSizeSlack;
    const uint64_t max_height = uint64_t{announced_height} + kDeclaredSizeSlack;
    if ((*declared)->width <= max_width && (*declared)->height <= max_height) return {};
    return fail(fmt::format("the stream's SPS declares {}x{}, larger than the announced {}x{}", (*declared)->width,
                            (*declared)->height, announced_width, announced_height),
                ErrorKind::InvalidData);
}

}  // namespace vesko
