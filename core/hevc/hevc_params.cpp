#include "core/hevc/hevc_params.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

// Reads one syntax element into `target`, or returns the reader's error from
// the enclosing parser. The reads' own bounds keep every cast value-preserving.
#define HEVC_READ(target, expr)                                                       \
    do {                                                                              \
        auto hevc_read_ = (expr);                                                     \
        if (!hevc_read_) return std::unexpected(std::move(hevc_read_.error()));       \
        target = static_cast<std::remove_reference_t<decltype(target)>>(*hevc_read_); \
    } while (0)

#define HEVC_SKIP(reader, bits)                                      \
    do {                                                             \
        if (auto hevc_skip_ = (reader).skip_bits(bits); !hevc_skip_) \
            return std::unexpected(std::move(hevc_skip_.error()));   \
    } while (0)

namespace vesko {

const std::array<uint8_t, 64> kDefaultScalingListIntra = {
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 17, 16, 17, 16, 17, 18, 17, 18, 18, 17,  18, 21,
    19, 20, 21, 20, 19, 21, 24, 22, 22, 24, 24, 22, 22, 24, 25, 25, 27, 30, 27, 25,  25, 29,
    31, 35, 35, 31, 29, 36, 41, 44, 41, 36, 47, 54, 54, 47, 65, 70, 65, 88, 88, 115,
};
const std::array<uint8_t, 64> kDefaultScalingListInter = {
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 17, 17, 17, 17, 17, 18, 18, 18, 18, 18, 18, 20,
    20, 20, 20, 20, 20, 20, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 28,
    28, 28, 28, 28, 28, 33, 33, 33, 33, 33, 41, 41, 41, 41, 54, 54, 54, 71, 71, 91,
};

namespace {

constexpr uint32_t kMaxLumaSamplesPerSide = 16888;
constexpr uint32_t kMaxDeltaPocMinus1 = 32767;

std::unexpected<Error> parse_error(std::string text) { return fail(std::move(text), ErrorKind::InvalidData); }

std::array<uint8_t, 64> default_list(size_t size_id, size_t matrix_id) {
    if (size_id == 0) {
        std::array<uint8_t, 64> flat;
        flat.fill(16);
        return flat;
    }
    return matrix_id < 3 ? kDefaultScalingListIntra : kDefaultScalingListInter;
}

// profile_tier_level(1, sps_max_sub_layers_minus1), H.265 7.3.3: only general_profile_idc is kept.
Result<uint8_t> read_profile_tier_level(BitReader& r, uint32_t max_sub_layers_minus1) {
    uint8_t profile_idc = 0;
    HEVC_SKIP(r, 3);  // general_profile_space, general_tier_flag
    HEVC_READ(profile_idc, r.read_bits(5));
    HEVC_SKIP(r, 96 - 8);
    std::array<bool, 8> profile_present{};
    std::array<bool, 8> level_present{};
    for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        HEVC_READ(profile_present[i], r.read_flag());
        HEVC_READ(level_present[i], r.read_flag());
    }
    if (max_sub_layers_minus1 > 0) HEVC_SKIP(r, 2 * (8 - uint64_t{max_sub_layers_minus1}));  // reserved_zero_2bits
    for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        if (profile_present[i]) HEVC_SKIP(r, 88);
        if (level_present[i]) HEVC_SKIP(r, 8);
    }
    return profile_idc;
}

// Equations 7-61 and 7-62: the set predicted from `ref` by deltaRps and the coded flags.
StRefPicSet predict_ref_pic_set(const StRefPicSet& ref, int32_t delta_rps, const std::vector<bool>& used_by_curr,
                                const std::vector<bool>& use_delta) {
    const size_t num_negative = ref.negative.size();
    const size_t num_delta_pocs = ref.num_delta_pocs();
    StRefPicSet set;
    set.num_delta_pocs_of_ref_rps = static_cast<uint8_t>(num_delta_pocs);

    for (size_t j = ref.positive.size(); j-- > 0;) {
        const int32_t d_poc = ref.positive[j].delta_poc + delta_rps;
        if (d_poc < 0 && use_delta[num_negative + j]) set.negative.push_back({d_poc, used_by_curr[num_negative + j]});
    }
    if (delta_rps < 0 && use_delta[num_delta_pocs]) set.negative.push_back({delta_rps, used_by_curr[num_delta_pocs]});
    for (size_t j = 0; j < num_negative; ++j) {
        const int32_t d_poc = ref.negative[j].delta_poc + delta_rps;
        if (d_poc < 0 && use_delta[j]) set.negative.push_back({d_poc, used_by_curr[j]});
    }

    for (size_t j = num_negative; j-- > 0;) {
        const int32_t d_poc = ref.negative[j].delta_poc + delta_rps;
        if (d_poc > 0 && use_delta[j]) set.positive.push_back({d_poc, used_by_curr[j]});
    }
    if (delta_rps > 0 && use_delta[num_delta_pocs]) set.positive.push_back({delta_rps, used_by_curr[num_delta_pocs]});
    for (size_t j = 0; j < ref.positive.size(); ++j) {
        const int32_t d_poc = ref.positive[j].delta_poc + delta_rps;
        if (d_poc > 0 && use_delta[num_negative + j]) set.positive.push_back({d_poc, used_by_curr[num_negative + j]});
    }
    return set;
}

// The count pairs of a delta_poc_sX_minus1 and its used_by_curr_pic_sX_flag: each picture
// lies one delta further from the current one, toward the list's direction (-1 or +1).
Result<std::vector<StRefPic>> read_delta_pocs(BitReader& r, uint32_t count, int32_t direction, std::string_view name) {
    std::vector<StRefPic> pics;
    pics.reserve(count);
    int32_t poc = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t delta_minus1 = 0;
        bool used = false;
        HEVC_READ(delta_minus1, r.read_ue_max(kMaxDeltaPocMinus1, name));
        HEVC_READ(used, r.read_flag());
        poc += direction * static_cast<int32_t>(delta_minus1 + 1);
        pics.push_back({poc, used});
    }
    return pics;
}

std::unexpected<Error> set_too_large() { return parse_error("reference picture set too large"); }

}  // namespace

ScalingLists ScalingLists::initial() {
    ScalingLists s;
    for (size_t size_id = 0; size_id < 4; ++size_id)
        for (size_t matrix_id = 0; matrix_id < 6; ++matrix_id)
            s.lists[size_id][matrix_id] = default_list(size_id, matrix_id);
    for (auto& row : s.dc) row.fill(16);
    return s;
}

Result<ScalingLists> parse_scaling_list_data(BitReader& r) {
    ScalingLists s = ScalingLists::initial();
    for (size_t size_id = 0; size_id < 4; ++size_id) {
        const size_t matrix_step = size_id == 3 ? 3 : 1;
        for (size_t matrix_id = 0; matrix_id < 6; matrix_id += matrix_step) {
            bool pred_mode = false;
            HEVC_READ(pred_mode, r.read_flag());
            if (!pred_mode) {
                uint32_t delta = 0;
                HEVC_READ(delta, r.read_ue_max(5, "scaling_list_pred_matrix_id_delta"));
                if (delta == 0) {
                    s.lists[size_id][matrix_id] = default_list(size_id, matrix_id);
                    if (size_id >= 2) s.dc[size_id - 2][matrix_id] = 16;
                    continue;
                }
                const size_t back = size_t{delta} * matrix_step;
                if (back > matrix_id) return parse_error("bad scaling_list_pred_matrix_id_delta");
                const size_t ref = matrix_id - back;
                s.lists[size_id][matrix_id] = s.lists[size_id][ref];
                if (size_id >= 2) s.dc[size_id - 2][matrix_id] = s.dc[size_id - 2][ref];
                continue;
            }
            int32_t next_coef = 8;
            const size_t coef_num = std::min<size_t>(64, size_t{16} << (2 * size_id));
            if (size_id >= 2) {
                int32_t dc_minus8 = 0;
                HEVC_READ(dc_minus8, r.read_se_range(-7, 247, "scaling_list_dc_coef_minus8"));
                next_coef = dc_minus8 + 8;
                s.dc[size_id - 2][matrix_id] = static_cast<uint8_t>(next_coef);
            }
            for (size_t i = 0; i < coef_num; ++i) {
                int32_t delta = 0;
                HEVC_READ(delta, r.read_se_range(-128, 127, "scaling_list_delta_coef"));
                next_coef = (next_coef + delta + 256) % 256;
                s.lists[size_id][matrix_id][i] = static_cast<uint8_t>(next_coef);
            }
        }
    }
    return s;
}

Result<StRefPicSet> parse_st_ref_pic_set(BitReader& r, uint32_t st_rps_idx, std::span<const StRefPicSet> earlier,
                                         bool in_slice_header) {
    bool inter_ref_pic_set_prediction = false;
    if (st_rps_idx != 0) HEVC_READ(inter_ref_pic_set_prediction, r.read_flag());

    if (inter_ref_pic_set_prediction) {
        uint32_t delta_idx = 1;
        if (in_slice_header) {
            HEVC_READ(delta_idx, r.read_ue_max(63, "delta_idx_minus1"));
            delta_idx += 1;
        }
        if (delta_idx > st_rps_idx) return parse_error("bad delta_idx_minus1");
        const uint32_t ref_rps_idx = st_rps_idx - delta_idx;
        // The caller hands over every set before st_rps_idx; a shorter list has no set to predict from.
        if (ref_rps_idx >= earlier.size()) return parse_error("bad delta_idx_minus1");
        const StRefPicSet& ref = earlier[ref_rps_idx];

        bool sign = false;
        uint32_t abs_minus1 = 0;
        HEVC_READ(sign, r.read_flag());
        HEVC_READ(abs_minus1, r.read_ue_max(kMaxDeltaPocMinus1, "abs_delta_rps_minus1"));
        const int32_t delta_rps = (sign ? -1 : 1) * static_cast<int32_t>(abs_minus1 + 1);

        // The reference set holds at most 16 pictures, so at most 17 flag pairs follow.
        const size_t count = ref.num_delta_pocs() + 1;
        std::vector<bool> used_by_curr(count);
        std::vector<bool> use_delta(count, true);
        for (size_t j = 0; j < count; ++j) {
            bool used = false;
            HEVC_READ(used, r.read_flag());
            used_by_curr[j] = used;
            if (!used) {
                bool use = false;
                HEVC_READ(use, r.read_flag());
                use_delta[j] = use;
            }
        }
        StRefPicSet set = predict_ref_pic_set(ref, delta_rps, used_by_curr, use_delta);
        if (set.num_delta_pocs() > kMaxStRefPics) return set_too_large();
        return set;
    }

    uint32_t num_negative = 0;
    uint32_t num_positive = 0;
    HEVC_READ(num_negative, r.read_ue_max(16, "num_negative_pics"));
    HEVC_READ(num_positive, r.read_ue_max(16, "num_positive_pics"));
    if (num_negative + num_positive > kMaxStRefPics) return set_too_large();
    StRefPicSet set;
    HEVC_READ(set.negative, read_delta_pocs(r, num_negative, -1, "delta_poc_s0_minus1"));
    HEVC_READ(set.positive, read_delta_pocs(r, num_positive, +1, "delta_poc_s1_minus1"));
    return set;
}

namespace {

// The SPS up to its picture size, which is read without an upper bound (the callers
// decide what is too large); returns sps_max_sub_layers_minus1.
Result<uint32_t> read_sps_start(BitReader& r, Sps& s) {
    uint32_t max_sub_layers_minus1 = 0;
    HEVC_SKIP(r, 4);  // sps_video_parameter_set_id
    HEVC_READ(max_sub_layers_minus1, r.read_bits(3));
    if (max_sub_layers_minus1 == 7) return parse_error("bad sps_max_sub_layers_minus1");
    HEVC_SKIP(r, 1);  // sps_temporal_id_nesting_flag
    HEVC_READ(s.general_profile_idc, read_profile_tier_level(r, max_sub_layers_minus1));

    HEVC_READ(s.sps_seq_parameter_set_id, r.read_ue_max(kMaxSpsCount - 1, "sps_seq_parameter_set_id"));
    HEVC_READ(s.chroma_format_idc, r.read_ue_max(3, "chroma_format_idc"));
    if (s.chroma_format_idc == 3) HEVC_READ(s.separate_colour_plane_flag, r.read_flag());
    HEVC_READ(s.pic_width_in_luma_samples, r.read_ue());
    HEVC_READ(s.pic_height_in_luma_samples, r.read_ue());
    return max_sub_layers_minus1;
}

}  // namespace

Result<SpsPictureSize> parse_sps_picture_size(ByteView nal) {
    const Bytes rbsp = unescape_rbsp(nal, kSpsSizeRbspBytes);
    BitReader r(rbsp);
    Sps s;
    if (auto start = read_sps_start(r, s); !start) return fail(std::move(start.error()));
    return SpsPictureSize{s.pic_width_in_luma_samples, s.pic_height_in_luma_samples};
}

Result<Sps> parse_sps(ByteView nal) {
    const Bytes rbsp = unescape_rbsp(nal);
    BitReader r(rbsp);
    Sps s;

    uint32_t max_sub_layers_minus1 = 0;
    HEVC_READ(max_sub_layers_minus1, read_sps_start(r, s));
    for (auto [value, name] : {std::pair{s.pic_width_in_luma_samples, "pic_width_in_luma_samples"},
                               std::pair{s.pic_height_in_luma_samples, "pic_height_in_luma_samples"}}) {
        if (value > kMaxLumaSamplesPerSide) return parse_error(fmt::format("{} out of range ({})", name, value));
    }

    bool conformance_window = false;
    HEVC_READ(conformance_window, r.read_flag());
    if (conformance_window) {
        for (int i = 0; i < 4; ++i) {
            uint32_t offset = 0;
            HEVC_READ(offset, r.read_ue());
        }
    }

    HEVC_READ(s.bit_depth_luma, r.read_ue_max(8, "bit_depth_luma_minus8"));
    s.bit_depth_luma += 8;
    HEVC_READ(s.bit_depth_chroma, r.read_ue_max(8, "bit_depth_chroma_minus8"));
    s.bit_depth_chroma += 8;
    HEVC_READ(s.log2_max_pic_order_cnt_lsb, r.read_ue_max(12, "log2_max_pic_order_cnt_lsb_minus4"));
    s.log2_max_pic_order_cnt_lsb += 4;

    bool ordering_info_present = false;
    HEVC_READ(ordering_info_present, r.read_flag());
    const uint32_t triples = ordering_info_present ? max_sub_layers_minus1 + 1 : 1;
    for (uint32_t i = 0; i < triples; ++i) {
        uint32_t latency_increase_plus1 = 0;
        HEVC_READ(s.max_dec_pic_buffering, r.read_ue_max(15, "sps_max_dec_pic_buffering_minus1"));
        s.max_dec_pic_buffering += 1;
        HEVC_READ(s.sps_max_num_reorder_pics, r.read_ue_max(15, "sps_max_num_reorder_pics"));
        HEVC_READ(latency_increase_plus1, r.read_ue());
    }

    HEVC_READ(s.log2_min_luma_coding_block_size, r.read_ue_max(3, "log2_min_luma_coding_block_size_minus3"));
    s.log2_min_luma_coding_block_size += 3;
    HEVC_READ(s.log2_diff_max_min_luma_coding_block_size, r.read_ue_max(3, "log2_diff_max_min_luma_coding_block_size"));
    HEVC_READ(s.log2_min_luma_transform_block_size, r.read_ue_max(3, "log2_min_luma_transform_block_size_minus2"));
    s.log2_min_luma_transform_block_size += 2;
    HEVC_READ(s.log2_diff_max_min_luma_transform_block_size,
              r.read_ue_max(3, "log2_diff_max_min_luma_transform_block_size"));
    HEVC_READ(s.max_transform_hierarchy_depth_inter, r.read_ue_max(4, "max_transform_hierarchy_depth_inter"));
    HEVC_READ(s.max_transform_hierarchy_depth_intra, r.read_ue_max(4, "max_transform_hierarchy_depth_intra"));

    HEVC_READ(s.scaling_list_enabled_flag, r.read_flag());
    if (s.scaling_list_enabled_flag) {
        HEVC_READ(s.sps_scaling_list_data_present_flag, r.read_flag());
        if (s.sps_scaling_list_data_present_flag) HEVC_READ(s.scaling_lists, parse_scaling_list_data(r));
    }

    HEVC_READ(s.amp_enabled_flag, r.read_flag());
    HEVC_READ(s.sample_adaptive_offset_enabled_flag, r.read_flag());
    bool pcm_enabled = false;
    HEVC_READ(pcm_enabled, r.read_flag());
    if (pcm_enabled) {
        PcmParams pcm;
        HEVC_READ(pcm.pcm_sample_bit_depth_luma, r.read_bits(4));
        pcm.pcm_sample_bit_depth_luma += 1;
        HEVC_READ(pcm.pcm_sample_bit_depth_chroma, r.read_bits(4));
        pcm.pcm_sample_bit_depth_chroma += 1;
        HEVC_READ(pcm.log2_min_pcm_luma_coding_block_size,
                  r.read_ue_max(2, "log2_min_pcm_luma_coding_block_size_minus3"));
        pcm.log2_min_pcm_luma_coding_block_size += 3;
        HEVC_READ(pcm.log2_diff_max_min_pcm_luma_coding_block_size,
                  r.read_ue_max(3, "log2_diff_max_min_pcm_luma_coding_block_size"));
        HEVC_READ(pcm.pcm_loop_filter_disabled_flag, r.read_flag());
        s.pcm = pcm;
    }

    uint32_t num_sets = 0;
    HEVC_READ(num_sets, r.read_ue_max(kMaxShortTermRefPicSets, "num_short_term_ref_pic_sets"));
    s.short_term_ref_pic_sets.reserve(num_sets);
    for (uint32_t i = 0; i < num_sets; ++i) {
        auto set = parse_st_ref_pic_set(r, i, s.short_term_ref_pic_sets, false);
        if (!set) return std::unexpected(std::move(set.error()));
        s.short_term_ref_pic_sets.push_back(std::move(*set));
    }

    HEVC_READ(s.long_term_ref_pics_present_flag, r.read_flag());
    if (s.long_term_ref_pics_present_flag) {
        uint32_t count = 0;
        HEVC_READ(count, r.read_ue_max(kMaxLongTermRefPicsSps, "num_long_term_ref_pics_sps"));
        s.long_term_ref_pics_sps.resize(count);
        for (auto& lt : s.long_term_ref_pics_sps) {
            HEVC_READ(lt.lt_ref_pic_poc_lsb_sps, r.read_bits(s.log2_max_pic_order_cnt_lsb));
            HEVC_READ(lt.used_by_curr_pic_lt_sps_flag, r.read_flag());
        }
    }

    HEVC_READ(s.sps_temporal_mvp_enabled_flag, r.read_flag());
    HEVC_READ(s.strong_intra_smoothing_enabled_flag, r.read_flag());

    const uint32_t min_cb = s.min_cb_size_y();
    const uint32_t w = s.pic_width_in_luma_samples;
    const uint32_t h = s.pic_height_in_luma_samples;
    if (w == 0 || h == 0 || w % min_cb != 0 || h % min_cb != 0)
        return parse_error(fmt::format("bad picture size {}x{}", w, h));
    return s;
}

Result<Pps> parse_pps(ByteView nal) {
    const Bytes rbsp = unescape_rbsp(nal);
    BitReader r(rbsp);
    Pps p;

    HEVC_READ(p.pps_pic_parameter_set_id, r.read_ue_max(kMaxPpsCount - 1, "pps_pic_parameter_set_id"));
    HEVC_READ(p.pps_seq_parameter_set_id, r.read_ue_max(kMaxSpsCount - 1, "pps_seq_parameter_set_id"));
    HEVC_READ(p.dependent_slice_segments_enabled_flag, r.read_flag());
    HEVC_READ(p.output_flag_present_flag, r.read_flag());
    HEVC_READ(p.num_extra_slice_header_bits, r.read_bits(3));
    HEVC_READ(p.sign_data_hiding_enabled_flag, r.read_flag());
    HEVC_READ(p.cabac_init_present_flag, r.read_flag());
    HEVC_READ(p.num_ref_idx_l0_default_active_minus1, r.read_ue_max(14, "num_ref_idx_l0_default_active_minus1"));
    HEVC_READ(p.num_ref_idx_l1_default_active_minus1, r.read_ue_max(14, "num_ref_idx_l1_default_active_minus1"));
    HEVC_READ(p.init_qp_minus26, r.read_se_range(-62, 25, "init_qp_minus26"));
    HEVC_READ(p.constrained_intra_pred_flag, r.read_flag());
    HEVC_READ(p.transform_skip_enabled_flag, r.read_flag());
    HEVC_READ(p.cu_qp_delta_enabled_flag, r.read_flag());
    if (p.cu_qp_delta_enabled_flag) HEVC_READ(p.diff_cu_qp_delta_depth, r.read_ue_max(3, "diff_cu_qp_delta_depth"));
    HEVC_READ(p.pps_cb_qp_offset, r.read_se_range(-12, 12, "pps_cb_qp_offset"));
    HEVC_READ(p.pps_cr_qp_offset, r.read_se_range(-12, 12, "pps_cr_qp_offset"));
    HEVC_READ(p.pps_slice_chroma_qp_offsets_present_flag, r.read_flag());
    HEVC_READ(p.weighted_pred_flag, r.read_flag());
    HEVC_READ(p.weighted_bipred_flag, r.read_flag());
    HEVC_READ(p.transquant_bypass_enabled_flag, r.read_flag());
    HEVC_READ(p.tiles_enabled_flag, r.read_flag());
    HEVC_READ(p.entropy_coding_sync_enabled_flag, r.read_flag());

    if (p.tiles_enabled_flag) {
        HEVC_READ(p.num_tile_columns_minus1, r.read_ue_max(19, "num_tile_columns_minus1"));
        HEVC_READ(p.num_tile_rows_minus1, r.read_ue_max(21, "num_tile_rows_minus1"));
        HEVC_READ(p.uniform_spacing_flag, r.read_flag());
        if (!p.uniform_spacing_flag) {
            p.column_width_minus1.resize(p.num_tile_columns_minus1);
            for (auto& width : p.column_width_minus1) HEVC_READ(width, r.read_ue_max(4096, "column_width_minus1"));
            p.row_height_minus1.resize(p.num_tile_rows_minus1);
            for (auto& height : p.row_height_minus1) HEVC_READ(height, r.read_ue_max(4096, "row_height_minus1"));
        }
        HEVC_READ(p.loop_filter_across_tiles_enabled_flag, r.read_flag());
    }

    HEVC_READ(p.pps_loop_filter_across_slices_enabled_flag, r.read_flag());
    bool deblocking_control = false;
    HEVC_READ(deblocking_control, r.read_flag());
    if (deblocking_control) {
        HEVC_READ(p.deblocking_filter_override_enabled_flag, r.read_flag());
        HEVC_READ(p.pps_deblocking_filter_disabled_flag, r.read_flag());
        if (!p.pps_deblocking_filter_disabled_flag) {
            HEVC_READ(p.pps_beta_offset_div2, r.read_se_range(-6, 6, "pps_beta_offset_div2"));
            HEVC_READ(p.pps_tc_offset_div2, r.read_se_range(-6, 6, "pps_tc_offset_div2"));
        }
    }

    HEVC_READ(p.pps_scaling_list_data_present_flag, r.read_flag());
    if (p.pps_scaling_list_data_present_flag) HEVC_READ(p.scaling_lists, parse_scaling_list_data(r));
    HEVC_READ(p.lists_modification_present_flag, r.read_flag());
    HEVC_READ(p.log2_parallel_merge_level_minus2, r.read_ue_max(4, "log2_parallel_merge_level_minus2"));
    HEVC_READ(p.slice_segment_header_extension_present_flag, r.read_flag());
    return p;
}

}  // namespace vesko

#undef HEVC_READ
#undef HEVC_SKIP
