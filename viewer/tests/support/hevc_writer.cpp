#include "viewer/tests/support/hevc_writer.h"

#include "core/tests/support/bit_writer.h"

namespace vesko::testing {

namespace {

uint32_t ceil_log2(size_t n) {
    uint32_t bits = 0;
    while ((size_t{1} << bits) < n) ++bits;
    return bits;
}

void st_ref_pic_set(BitWriter& w, const StRefPicSet& set, size_t index) {
    if (index != 0) w.flag(false);  // inter_ref_pic_set_prediction_flag
    w.ue(set.negative.size());
    w.ue(set.positive.size());
    int32_t previous = 0;
    for (const StRefPic& ref : set.negative) {
        w.ue(static_cast<uint64_t>(previous - ref.delta_poc - 1));
        w.flag(ref.used_by_curr_pic);
        previous = ref.delta_poc;
    }
    previous = 0;
    for (const StRefPic& ref : set.positive) {
        w.ue(static_cast<uint64_t>(ref.delta_poc - previous - 1));
        w.flag(ref.used_by_curr_pic);
        previous = ref.delta_poc;
    }
}

// The NAL unit behind a four-byte start code.
Bytes behind_start_code(const BitWriter& w, uint8_t type, uint8_t temporal_id = 0) {
    Bytes out = {0, 0, 0, 1};
    const Bytes nal = w.nal(type, temporal_id);
    out.insert(out.end(), nal.begin(), nal.end());
    return out;
}

}  // namespace

Bytes write_sps(const WrittenSps& s) {
    BitWriter w;
    w.bits(0, 4);  // sps_video_parameter_set_id
    w.bits(0, 3);  // sps_max_sub_layers_minus1
    w.flag(true);  // sps_temporal_id_nesting_flag
    // profile_tier_level(1, 0): Main, level 3.1.
    w.bits(0, 2);
    w.flag(false);
    w.bits(1, 5);
    w.bits(0x60000000, 32);
    w.bits(0b1001, 4);  // progressive, not interlaced, not non-packed, frame only
    w.bits(0, 43);
    w.bits(0, 1);
    w.bits(93, 8);
    w.ue(0);  // sps_seq_parameter_set_id
    w.ue(1);  // chroma_format_idc
    w.ue(s.width);
    w.ue(s.height);
    w.flag(false);  // conformance_window_flag
    w.ue(0);
    w.ue(0);
    w.ue(s.log2_max_poc_lsb - 4u);
    w.flag(true);  // sps_sub_layer_ordering_info_present_flag
    w.ue(s.max_dec_pic_buffering - 1u);
    w.ue(0);
    w.ue(0);
    w.ue(0);  // log2_min_luma_coding_block_size_minus3
    w.ue(1);  // log2_diff_max_min_luma_coding_block_size
    w.ue(0);  // log2_min_luma_transform_block_size_minus2
    w.ue(2);  // log2_diff_max_min_luma_transform_block_size
    w.ue(1);
    w.ue(1);
    w.flag(false);  // scaling_list_enabled_flag
    w.flag(false);  // amp_enabled_flag
    w.flag(false);  // sample_adaptive_offset_enabled_flag
    w.flag(s.pcm.has_value());
    if (s.pcm) {
        w.bits(s.pcm->pcm_sample_bit_depth_luma - 1u, 4);
        w.bits(s.pcm->pcm_sample_bit_depth_chroma - 1u, 4);
        w.ue(s.pcm->log2_min_pcm_luma_coding_block_size - 3u);
        w.ue(s.pcm->log2_diff_max_min_pcm_luma_coding_block_size);
        w.flag(s.pcm->pcm_loop_filter_disabled_flag);
    }
    w.ue(s.st_sets.size());
    for (size_t i = 0; i < s.st_sets.size(); ++i) st_ref_pic_set(w, s.st_sets[i], i);
    w.flag(s.long_term_refs);
    if (s.long_term_refs) {
        w.ue(s.lt_sps.size());
        for (const LongTermRefPicSps& lt : s.lt_sps) {
            w.bits(lt.lt_ref_pic_poc_lsb_sps, s.log2_max_poc_lsb);
            w.flag(lt.used_by_curr_pic_lt_sps_flag);
        }
    }
    w.flag(false);  // sps_temporal_mvp_enabled_flag
    w.flag(false);  // strong_intra_smoothing_enabled_flag
    w.flag(false);  // vui_parameters_present_flag
    w.flag(false);  // sps_extension_present_flag
    w.trailing();
    return behind_start_code(w, 33);
}

Bytes write_pps(const WrittenPps& p) {
    BitWriter w;
    w.ue(0);
    w.ue(0);
    w.flag(false);  // dependent_slice_segments_enabled_flag
    w.flag(p.output_flag_present);
    w.bits(0, 3);
    w.flag(false);  // sign_data_hiding_enabled_flag
    w.flag(false);  // cabac_init_present_flag
    w.ue(1);        // num_ref_idx_l0_default_active_minus1
    w.ue(0);
    w.se(0);        // init_qp_minus26
    w.flag(false);  // constrained_intra_pred_flag
    w.flag(false);  // transform_skip_enabled_flag
    w.flag(false);  // cu_qp_delta_enabled_flag
    w.se(0);
    w.se(0);
    w.flag(false);  // pps_slice_chroma_qp_offsets_present_flag
    w.flag(false);  // weighted_pred_flag
    w.flag(false);  // weighted_bipred_flag
    w.flag(false);  // transquant_bypass_enabled_flag
    w.flag(p.tiles);
    w.flag(false);  // entropy_coding_sync_enabled_flag
    if (p.tiles) {
        w.ue(p.columns_minus1);
        w.ue(p.rows_minus1);
        w.flag(p.uniform);
        if (!p.uniform) {
            for (uint16_t v : p.column_width_minus1) w.ue(v);
            for (uint16_t v : p.row_height_minus1) w.ue(v);
        }
        w.flag(p.loop_filter_across_tiles);
    }
    w.flag(false);  // pps_loop_filter_across_slices_enabled_flag
    w.flag(false);  // deblocking_filter_control_present_flag
    w.flag(false);  // pps_scaling_list_data_present_flag
    w.flag(false);  // lists_modification_present_flag
    w.ue(0);        // log2_parallel_merge_level_minus2
    w.flag(false);  // slice_segment_header_extension_present_flag
    w.flag(false);  // pps_extension_present_flag
    w.trailing();
    return behind_start_code(w, 34);
}

WrittenSliceNal write_slice(const WrittenSps& sps, const WrittenPps& pps, const WrittenSlice& s) {
    BitWriter w;
    WrittenSliceNal out;
    const bool irap = s.nal_unit_type >= 16 && s.nal_unit_type <= 23;
    const bool idr = s.nal_unit_type == 19 || s.nal_unit_type == 20;
    w.flag(true);  // first_slice_segment_in_pic_flag
    if (irap) w.flag(false);
    w.ue(0);  // slice_pic_parameter_set_id
    w.ue(s.slice_type);
    if (pps.output_flag_present) w.flag(s.pic_output);
    if (!idr) {
        w.bits(s.poc_lsb, sps.log2_max_poc_lsb);
        w.flag(s.st_set_idx.has_value());
        if (s.st_set_idx) {
            w.bits(*s.st_set_idx, ceil_log2(sps.st_sets.size()));
        } else {
            const uint64_t start = w.position();
            st_ref_pic_set(w, s.st_rps, sps.st_sets.size());
            out.st_rps_bits = w.position() - start;
        }
        if (sps.long_term_refs) {
            size_t from_sps = 0;
            for (const WrittenLongTerm& lt : s.long_term) from_sps += lt.from_sps ? 1 : 0;
            if (!sps.lt_sps.empty()) w.ue(from_sps);
            w.ue(s.long_term.size() - from_sps);
            for (const WrittenLongTerm& lt : s.long_term) {
                if (lt.from_sps) {
                    if (sps.lt_sps.size() > 1) w.bits(lt.lt_idx_sps, ceil_log2(sps.lt_sps.size()));
                } else {
                    w.bits(lt.poc_lsb_lt, sps.log2_max_poc_lsb);
                    w.flag(lt.used);
                }
                w.flag(lt.delta_poc_msb_cycle_lt.has_value());
                if (lt.delta_poc_msb_cycle_lt) w.ue(*lt.delta_poc_msb_cycle_lt);
            }
        }
    }
    if (s.slice_type != 2) {
        w.flag(false);                         // num_ref_idx_active_override_flag
        if (s.slice_type == 0) w.flag(false);  // mvd_l1_zero_flag
        w.ue(0);                               // five_minus_max_num_merge_cand
    }
    w.se(0);  // slice_qp_delta
    if (pps.tiles) {
        w.ue(s.entry_points);
        if (s.entry_points > 0) {
            w.ue(7);  // offset_len_minus1
            for (uint32_t i = 0; i < s.entry_points; ++i) w.bits(9, 8);
        }
    }
    w.trailing();
    for (int i = 0; i < 24; ++i) w.bits(0xA5, 8);  // filler slice data
    out.nal = behind_start_code(w, s.nal_unit_type, s.temporal_id);
    return out;
}

}  // namespace vesko::testing
