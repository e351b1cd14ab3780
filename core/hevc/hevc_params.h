// Parsed HEVC sequence and picture parameter sets (H.265 7.3.2.2, 7.3.2.3),
// read only as far as the built-in decoder needs: the SPS up to
// strong_intra_smoothing_enabled_flag, the PPS up to
// slice_segment_header_extension_present_flag. The VPS is never read.
//
// The parsers accept every value inside the H.265 ranges; whether a stream is
// decodable (Main, 8-bit, 4:2:0) is decided when a picture is decoded.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/hevc/hevc_bitstream.h"

namespace vesko {

inline constexpr size_t kMaxSpsCount = 16;
inline constexpr size_t kMaxPpsCount = 64;
inline constexpr size_t kMaxShortTermRefPicSets = 64;
inline constexpr size_t kMaxLongTermRefPicsSps = 32;
// Pictures of one short-term reference picture set, both lists together.
inline constexpr size_t kMaxStRefPics = 16;

// Table 7-6: the default lists of sizeId 1 to 3, in coded (up-right diagonal) order.
extern const std::array<uint8_t, 64> kDefaultScalingListIntra;  // matrixId 0 to 2
extern const std::array<uint8_t, 64> kDefaultScalingListInter;  // matrixId 3 to 5

// The factors of scaling_list_data(), as ScalingList[sizeId][matrixId][i] in coded order.
// sizeId 0 uses the first 16 bytes of a list; sizeId 3 codes only matrixId 0 and 3.
struct ScalingLists {
    std::array<std::array<std::array<uint8_t, 64>, 6>, 4> lists;
    // scaling_list_dc_coef_minus8 + 8, [sizeId - 2][matrixId].
    std::array<std::array<uint8_t, 6>, 2> dc;

    // Every factor 16, with the Table 7-6 lists for sizeId 1 to 3: what a
    // parse starts from and what applies when no set carries lists.
    static ScalingLists initial();

    bool operator==(const ScalingLists&) const = default;
};

struct StRefPic {
    int32_t delta_poc = 0;  // DeltaPocS0 (below 0) or DeltaPocS1 (above 0)
    bool used_by_curr_pic = false;

    bool operator==(const StRefPic&) const = default;
};

// One st_ref_pic_set() (H.265 7.4.8); at most kMaxStRefPics entries in the two lists.
struct StRefPicSet {
    std::vector<StRefPic> negative;  // nearest first: deltas -1, -3, ...
    std::vector<StRefPic> positive;  // nearest first: deltas increasing
    // NumDeltaPocs[RefRpsIdx] of a set coded with inter_ref_pic_set_prediction_flag, else 0.
    uint8_t num_delta_pocs_of_ref_rps = 0;

    size_t num_delta_pocs() const { return negative.size() + positive.size(); }
    bool operator==(const StRefPicSet&) const = default;
};

struct PcmParams {
    uint8_t pcm_sample_bit_depth_luma = 0;            // pcm_sample_bit_depth_luma_minus1 + 1
    uint8_t pcm_sample_bit_depth_chroma = 0;          // pcm_sample_bit_depth_chroma_minus1 + 1
    uint8_t log2_min_pcm_luma_coding_block_size = 0;  // log2_min_pcm_luma_coding_block_size_minus3 + 3
    uint8_t log2_diff_max_min_pcm_luma_coding_block_size = 0;
    bool pcm_loop_filter_disabled_flag = false;
};

struct LongTermRefPicSps {
    uint32_t lt_ref_pic_poc_lsb_sps = 0;
    bool used_by_curr_pic_lt_sps_flag = false;
};

struct Sps {
    uint8_t sps_seq_parameter_set_id = 0;
    uint8_t general_profile_idc = 0;
    uint8_t chroma_format_idc = 0;
    bool separate_colour_plane_flag = false;
    // The coded size; the conformance window is read over and not applied.
    uint32_t pic_width_in_luma_samples = 0;
    uint32_t pic_height_in_luma_samples = 0;
    uint8_t bit_depth_luma = 8;
    uint8_t bit_depth_chroma = 8;
    uint8_t log2_max_pic_order_cnt_lsb = 4;
    // Of the highest sub-layer.
    uint8_t max_dec_pic_buffering = 1;
    uint8_t sps_max_num_reorder_pics = 0;
    uint8_t log2_min_luma_coding_block_size = 3;
    uint8_t log2_diff_max_min_luma_coding_block_size = 0;
    uint8_t log2_min_luma_transform_block_size = 2;
    uint8_t log2_diff_max_min_luma_transform_block_size = 0;
    uint8_t max_transform_hierarchy_depth_inter = 0;
    uint8_t max_transform_hierarchy_depth_intra = 0;
    bool scaling_list_enabled_flag = false;
    bool sps_scaling_list_data_present_flag = false;
    ScalingLists scaling_lists = ScalingLists::initial();  // meaningful only when present
    bool amp_enabled_flag = false;
    bool sample_adaptive_offset_enabled_flag = false;
    std::optional<PcmParams> pcm;                      // absent when pcm_enabled_flag is 0
    std::vector<StRefPicSet> short_term_ref_pic_sets;  // index = stRpsIdx
    bool long_term_ref_pics_present_flag = false;
    std::vector<LongTermRefPicSps> long_term_ref_pics_sps;
    bool sps_temporal_mvp_enabled_flag = false;
    bool strong_intra_smoothing_enabled_flag = false;

    uint32_t min_cb_size_y() const { return uint32_t{1} << log2_min_luma_coding_block_size; }
};

struct Pps {
    uint8_t pps_pic_parameter_set_id = 0;
    uint8_t pps_seq_parameter_set_id = 0;
    bool dependent_slice_segments_enabled_flag = false;
    bool output_flag_present_flag = false;
    uint8_t num_extra_slice_header_bits = 0;
    bool sign_data_hiding_enabled_flag = false;
    bool cabac_init_present_flag = false;
    uint8_t num_ref_idx_l0_default_active_minus1 = 0;
    uint8_t num_ref_idx_l1_default_active_minus1 = 0;
    int8_t init_qp_minus26 = 0;
    bool constrained_intra_pred_flag = false;
    bool transform_skip_enabled_flag = false;
    bool cu_qp_delta_enabled_flag = false;
    uint8_t diff_cu_qp_delta_depth = 0;
    int8_t pps_cb_qp_offset = 0;
    int8_t pps_cr_qp_offset = 0;
    bool pps_slice_chroma_qp_offsets_present_flag = false;
    bool weighted_pred_flag = false;
    bool weighted_bipred_flag = false;
    bool transquant_bypass_enabled_flag = false;
    bool tiles_enabled_flag = false;
    bool entropy_coding_sync_enabled_flag = false;
    uint8_t num_tile_columns_minus1 = 0;
    uint8_t num_tile_rows_minus1 = 0;
    bool uniform_spacing_flag = true;
    // Coded only with tiles and non-uniform spacing; the last column's width and
    // the last row's height are derived from the picture size.
    std::vector<uint16_t> column_width_minus1;
    std::vector<uint16_t> row_height_minus1;
    bool loop_filter_across_tiles_enabled_flag = true;
    bool pps_loop_filter_across_slices_enabled_flag = false;
    bool deblocking_filter_override_enabled_flag = false;
    bool pps_deblocking_filter_disabled_flag = false;
    int8_t pps_beta_offset_div2 = 0;
    int8_t pps_tc_offset_div2 = 0;
    bool pps_scaling_list_data_present_flag = false;
    ScalingLists scaling_lists = ScalingLists::initial();  // meaningful only when present
    bool lists_modification_present_flag = false;
    uint8_t log2_parallel_merge_level_minus2 = 0;
    bool slice_segment_header_extension_present_flag = false;
};

// One whole SPS or PPS NAL unit as split_annexb yields it: header included,
// emulation-prevention bytes in place. Neither touches a parameter-set table;
// a PPS naming a missing SPS parses.
Result<Sps> parse_sps(ByteView nal);

// The coded picture size an SPS declares, read before anything decodes it; any size
// that fits the field parses.
struct SpsPictureSize {
    uint32_t width = 0;
    uint32_t height = 0;
};
// Enough RBSP for every field up to the size (profile_tier_level takes at most 57 bytes).
inline constexpr size_t kSpsSizeRbspBytes = 128;
Result<SpsPictureSize> parse_sps_picture_size(ByteView nal);
Result<Pps> parse_pps(ByteView nal);

Result<ScalingLists> parse_scaling_list_data(BitReader& reader);

// st_ref_pic_set(stRpsIdx). In an SPS, st_rps_idx counts from 0 and `earlier`
// holds the SPS's sets before it; in a slice header, st_rps_idx is
// num_short_term_ref_pic_sets and `earlier` all of the SPS's sets.
Result<StRefPicSet> parse_st_ref_pic_set(BitReader& reader, uint32_t st_rps_idx, std::span<const StRefPicSet> earlier,
                                         bool in_slice_header);

}  // namespace vesko
