// The built-in HEVC decoder against answers it did not write: libavcodec's trace_headers
// reading of every header, x265's own log of picture order counts and reference lists, and
// libavcodec's decode of the bitstream buffers the decoder hands the adapter. Headers x265
// never writes (long-term references, explicit tiles, PCM) come from a small test writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/md5.h>
}

#include <fmt/ranges.h>

#include "platform/fake/fake_decoder_backend.h"
#include "viewer/decode/hevc_decoder.h"
#include "viewer/tests/support/hevc_harness.h"
#include "viewer/tests/support/hevc_oracles.h"
#include "viewer/tests/support/hevc_writer.h"
#include "viewer/tests/support/x265_stream.h"

using namespace vesko;
using namespace vesko::testing;

namespace {

// What one PicParams image says about the picture and its current references.
struct PictureRefs {
    int32_t poc = 0;
    std::vector<int32_t> before, after, lt;
    std::vector<bool> lt_marked;  // RefPicList's long-term bit of each lt entry
};

PictureRefs refs_of(const Bytes& pp) {
    PictureRefs out;
    out.poc = static_cast<int32_t>(le32(pp, 120));
    auto list = [&](size_t at, std::vector<int32_t>& into, std::vector<bool>* marks) {
        for (size_t i = 0; i < 8; ++i) {
            const uint8_t index = pp[at + i];
            if (index == 0xFF) continue;
            EXPECT_LT(index, 15u);
            if (index >= 15) continue;
            EXPECT_NE(pp[124 + index], 0xFF) << "list entry " << int{index} << " names no surface";
            into.push_back(static_cast<int32_t>(le32(pp, 140 + 4u * index)));
            if (marks) marks->push_back((pp[124 + index] & 0x80) != 0);
        }
    };
    list(200, out.before, nullptr);
    list(208, out.after, nullptr);
    list(216, out.lt, &out.lt_marked);
    return out;
}

const Bytes& pic_params(const FakeDecoderBackend::Frame& frame) {
    return frame.buffers.at(DecoderBufferType::PictureParameters);
}

bool is_rps_element(const std::string& name) {
    static const char* names[] = {"inter_ref_pic_set_prediction_flag",
                                  "delta_idx_minus1",
                                  "delta_rps_sign",
                                  "abs_delta_rps_minus1",
                                  "used_by_curr_pic_flag",
                                  "use_delta_flag",
                                  "num_negative_pics",
                                  "num_positive_pics",
                                  "delta_poc_s0_minus1",
                                  "used_by_curr_pic_s0_flag",
                                  "delta_poc_s1_minus1",
                                  "used_by_curr_pic_s1_flag"};
    const std::string base = name.substr(0, name.find('['));
    return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return base == n; });
}

// The values trace_headers read against what the parsers made of the same unit.
void expect_sps_agrees(const TracedUnit& t, const Sps& sps) {
    auto last = [&](std::string_view prefix) {
        int64_t value = -1;
        for (const TracedElement& e : t.elements) {
            if (e.name.starts_with(prefix)) value = e.value;
        }
        return value;
    };
    const struct {
        const char* name;
        int64_t ours;
        int64_t fallback;
    } fields[] = {
        {"general_profile_idc", sps.general_profile_idc, -1},
        {"sps_seq_parameter_set_id", sps.sps_seq_parameter_set_id, -1},
        {"chroma_format_idc", sps.chroma_format_idc, -1},
        {"separate_colour_plane_flag", sps.separate_colour_plane_flag, 0},
        {"pic_width_in_luma_samples", sps.pic_width_in_luma_samples, -1},
        {"pic_height_in_luma_samples", sps.pic_height_in_luma_samples, -1},
        {"bit_depth_luma_minus8", sps.bit_depth_luma - 8, -1},
        {"bit_depth_chroma_minus8", sps.bit_depth_chroma - 8, -1},
        {"log2_max_pic_order_cnt_lsb_minus4", sps.log2_max_pic_order_cnt_lsb - 4, -1},
        {"log2_min_luma_coding_block_size_minus3", sps.log2_min_luma_coding_block_size - 3, -1},
        {"log2_diff_max_min_luma_coding_block_size", sps.log2_diff_max_min_luma_coding_block_size, -1},
        {"log2_min_luma_transform_block_size_minus2", sps.log2_min_luma_transform_block_size - 2, -1},
        {"log2_diff_max_min_luma_transform_block_size", sps.log2_diff_max_min_luma_transform_block_size, -1},
        {"max_transform_hierarchy_depth_inter", sps.max_transform_hierarchy_depth_inter, -1},
        {"max_transform_hierarchy_depth_intra", sps.max_transform_hierarchy_depth_intra, -1},
        {"scaling_list_enabled_flag", sps.scaling_list_enabled_flag, -1},
        {"sps_scaling_list_data_present_flag", sps.sps_scaling_list_data_present_flag, 0},
        {"amp_enabled_flag", sps.amp_enabled_flag, -1},
        {"sample_adaptive_offset_enabled_flag", sps.sample_adaptive_offset_enabled_flag, -1},
        {"pcm_enabled_flag", sps.pcm.has_value(), -1},
        {"pcm_sample_bit_depth_luma_minus1", sps.pcm ? sps.pcm->pcm_sample_bit_depth_luma - 1 : -1, -1},
        {"pcm_sample_bit_depth_chroma_minus1", sps.pcm ? sps.pcm->pcm_sample_bit_depth_chroma - 1 : -1, -1},
        {"log2_min_pcm_luma_coding_block_size_minus3", sps.pcm ? sps.pcm->log2_min_pcm_luma_coding_block_size - 3 : -1,
         -1},
        {"log2_diff_max_min_pcm_luma_coding_block_size",
         sps.pcm ? sps.pcm->log2_diff_max_min_pcm_luma_coding_block_size : -1, -1},
        {"pcm_loop_filter_disabled_flag", sps.pcm ? sps.pcm->pcm_loop_filter_disabled_flag : -1, -1},
        {"num_short_term_ref_pic_sets", static_cast<int64_t>(sps.short_term_ref_pic_sets.size()), -1},
        {"long_term_ref_pics_present_flag", sps.long_term_ref_pics_present_flag, -1},
        {"num_long_term_ref_pics_sps", static_cast<int64_t>(sps.long_term_ref_pics_sps.size()), 0},
        {"sps_temporal_mvp_enabled_flag", sps.sps_temporal_mvp_enabled_flag, -1},
        {"strong_intra_smoothing_enabled_flag", sps.strong_intra_smoothing_enabled_flag, -1},
    };
    for (const auto& f : fields) EXPECT_EQ(t.value(f.name, f.fallback), f.ours) << f.name;
    // The highest sub-layer's values come last.
    EXPECT_EQ(last("sps_max_dec_pic_buffering_minus1"), sps.max_dec_pic_buffering - 1);
    EXPECT_EQ(last("sps_max_num_reorder_pics"), sps.sps_max_num_reorder_pics);
    for (size_t i = 0; i < sps.long_term_ref_pics_sps.size(); ++i) {
        const auto at = fmt::format("[{}]", i);
        EXPECT_EQ(t.value("lt_ref_pic_poc_lsb_sps" + at),
                  int64_t{sps.long_term_ref_pics_sps[i].lt_ref_pic_poc_lsb_sps});
        EXPECT_EQ(t.value("used_by_curr_pic_lt_sps_flag" + at),
                  sps.long_term_ref_pics_sps[i].used_by_curr_pic_lt_sps_flag);
    }
}

void expect_pps_agrees(const TracedUnit& t, const Pps& pps) {
    const struct {
        const char* name;
        int64_t ours;
        int64_t fallback;
    } fields[] = {
        {"pps_pic_parameter_set_id", pps.pps_pic_parameter_set_id, -1},
        {"pps_seq_parameter_set_id", pps.pps_seq_parameter_set_id, -1},
        {"dependent_slice_segments_enabled_flag", pps.dependent_slice_segments_enabled_flag, -1},
        {"output_flag_present_flag", pps.output_flag_present_flag, -1},
        {"num_extra_slice_header_bits", pps.num_extra_slice_header_bits, -1},
        {"sign_data_hiding_enabled_flag", pps.sign_data_hiding_enabled_flag, -1},
        {"cabac_init_present_flag", pps.cabac_init_present_flag, -1},
        {"num_ref_idx_l0_default_active_minus1", pps.num_ref_idx_l0_default_active_minus1, -1},
        {"num_ref_idx_l1_default_active_minus1", pps.num_ref_idx_l1_default_active_minus1, -1},
        {"init_qp_minus26", pps.init_qp_minus26, -1},
        {"constrained_intra_pred_flag", pps.constrained_intra_pred_flag, -1},
        {"transform_skip_enabled_flag", pps.transform_skip_enabled_flag, -1},
        {"cu_qp_delta_enabled_flag", pps.cu_qp_delta_enabled_flag, -1},
        {"diff_cu_qp_delta_depth", pps.diff_cu_qp_delta_depth, 0},
        {"pps_cb_qp_offset", pps.pps_cb_qp_offset, -1},
        {"pps_cr_qp_offset", pps.pps_cr_qp_offset, -1},
        {"pps_slice_chroma_qp_offsets_present_flag", pps.pps_slice_chroma_qp_offsets_present_flag, -1},
        {"weighted_pred_flag", pps.weighted_pred_flag, -1},
        {"weighted_bipred_flag", pps.weighted_bipred_flag, -1},
        {"transquant_bypass_enabled_flag", pps.transquant_bypass_enabled_flag, -1},
        {"tiles_enabled_flag", pps.tiles_enabled_flag, -1},
        {"entropy_coding_sync_enabled_flag", pps.entropy_coding_sync_enabled_flag, -1},
        {"num_tile_columns_minus1", pps.num_tile_columns_minus1, 0},
        {"num_tile_rows_minus1", pps.num_tile_rows_minus1, 0},
        {"uniform_spacing_flag", pps.uniform_spacing_flag, 1},
        {"loop_filter_across_tiles_enabled_flag", pps.loop_filter_across_tiles_enabled_flag, 1},
        {"pps_loop_filter_across_slices_enabled_flag", pps.pps_loop_filter_across_slices_enabled_flag, -1},
        {"deblocking_filter_override_enabled_flag", pps.deblocking_filter_override_enabled_flag, 0},
        {"pps_deblocking_filter_disabled_flag", pps.pps_deblocking_filter_disabled_flag, 0},
        {"pps_beta_offset_div2", pps.pps_beta_offset_div2, 0},
        {"pps_tc_offset_div2", pps.pps_tc_offset_div2, 0},
        {"pps_scaling_list_data_present_flag", pps.pps_scaling_list_data_present_flag, -1},
        {"lists_modification_present_flag", pps.lists_modification_present_flag, -1},
        {"log2_parallel_merge_level_minus2", pps.log2_parallel_merge_level_minus2, -1},
        {"slice_segment_header_extension_present_flag", pps.slice_segment_header_extension_present_flag, -1},
    };
    for (const auto& f : fields) EXPECT_EQ(t.value(f.name, f.fallback), f.ours) << f.name;
    for (size_t i = 0; i < pps.column_width_minus1.size(); ++i)
        EXPECT_EQ(t.value(fmt::format("column_width_minus1[{}]", i)), pps.column_width_minus1[i]);
    for (size_t i = 0; i < pps.row_height_minus1.size(); ++i)
        EXPECT_EQ(t.value(fmt::format("row_height_minus1[{}]", i)), pps.row_height_minus1[i]);
}

// A first slice segment header: the fields the decoder keeps, the reference picture sets
// rebuilt from the traced deltas, and the bit count of the header's own set.
void expect_slice_agrees(const TracedUnit& t, const PendingPicture& p) {
    EXPECT_EQ(t.value("nal_unit_type"), p.nal_unit_type);
    EXPECT_EQ(t.value("nuh_temporal_id_plus1") - 1, p.temporal_id);
    EXPECT_EQ(t.value("slice_pic_parameter_set_id"), p.pps_id);
    EXPECT_EQ(t.value("slice_type"), p.slice_type);
    EXPECT_EQ(t.value("pic_output_flag", 1), p.pic_output_flag);
    EXPECT_EQ(t.value("slice_pic_order_cnt_lsb", 0), p.poc_lsb);
    if (!t.has("short_term_ref_pic_set_sps_flag")) return;  // IDR
    StRefPicSet traced;
    bool known = true;
    if (t.value("short_term_ref_pic_set_sps_flag") == 1) {
        const auto& set =
            p.sps->short_term_ref_pic_sets.at(static_cast<size_t>(t.value("short_term_ref_pic_set_idx", 0)));
        traced.negative = set.negative;
        traced.positive = set.positive;
        EXPECT_EQ(p.st_rps_bits, 0u);
    } else if (t.value("inter_ref_pic_set_prediction_flag", 0) == 0) {
        int32_t delta = 0;
        for (int64_t i = 0; i < t.value("num_negative_pics"); ++i) {
            delta -= static_cast<int32_t>(t.value(fmt::format("delta_poc_s0_minus1[{}]", i)) + 1);
            traced.negative.push_back({delta, t.value(fmt::format("used_by_curr_pic_s0_flag[{}]", i)) == 1});
        }
        delta = 0;
        for (int64_t i = 0; i < t.value("num_positive_pics"); ++i) {
            delta += static_cast<int32_t>(t.value(fmt::format("delta_poc_s1_minus1[{}]", i)) + 1);
            traced.positive.push_back({delta, t.value(fmt::format("used_by_curr_pic_s1_flag[{}]", i)) == 1});
        }
        EXPECT_EQ(p.num_delta_pocs, traced.num_delta_pocs());
    } else {
        known = false;  // predicted from another set: only its bit count is compared
    }
    if (t.value("short_term_ref_pic_set_sps_flag") == 0) {
        // The set's bits: from the element after the SPS-set flag to the first one past the set.
        const auto flag = std::find_if(t.elements.begin(), t.elements.end(), [](const TracedElement& e) {
            return e.name == "short_term_ref_pic_set_sps_flag";
        });
        const auto first = flag + 1;
        const auto end =
            std::find_if(first, t.elements.end(), [](const TracedElement& e) { return !is_rps_element(e.name); });
        ASSERT_NE(end, t.elements.end());
        EXPECT_EQ(p.st_rps_bits, end->position - first->position) << "RPS bit count";
    }
    if (known) {
        EXPECT_EQ(p.st_rps.negative, traced.negative);
        EXPECT_EQ(p.st_rps.positive, traced.positive);
    }
    const int64_t from_sps = t.value("num_long_term_sps", 0);
    const int64_t count = from_sps + t.value("num_long_term_pics", 0);
    ASSERT_EQ(static_cast<int64_t>(p.long_term.size()), count);
    for (int64_t i = 0; i < count; ++i) {
        SCOPED_TRACE(fmt::format("long-term reference {}", i));
        const auto at = fmt::format("[{}]", i);
        const LongTermRef& ref = p.long_term[static_cast<size_t>(i)];
        if (i < from_sps) {
            const auto& candidate =
                p.sps->long_term_ref_pics_sps.at(static_cast<size_t>(t.value("lt_idx_sps" + at, 0)));
            EXPECT_EQ(ref.poc_lsb_lt, candidate.lt_ref_pic_poc_lsb_sps);
            EXPECT_EQ(ref.used_by_curr_pic_lt, candidate.used_by_curr_pic_lt_sps_flag);
        } else {
            EXPECT_EQ(ref.poc_lsb_lt, t.value("poc_lsb_lt" + at));
            EXPECT_EQ(ref.used_by_curr_pic_lt, t.value("used_by_curr_pic_lt_flag" + at) == 1);
        }
        EXPECT_EQ(ref.delta_poc_msb_present, t.value("delta_poc_msb_present_flag" + at) == 1);
    }
}

// Every NAL unit of the stream against its trace; the parameter sets go into `tables` on the way.
void expect_stream_agrees(const std::vector<Bytes>& units, BuiltinHevcDecoder& tables) {
    const auto traced = trace_headers(units);
    std::vector<ByteView> nals;
    for (const Bytes& unit : units) {
        for (ByteView nal : split_annexb(unit)) nals.push_back(nal);
    }
    ASSERT_EQ(traced.size(), nals.size()) << "one traced unit per NAL unit";
    size_t slices = 0;
    for (size_t i = 0; i < nals.size(); ++i) {
        SCOPED_TRACE(fmt::format("NAL unit {} (type {})", i, nal_unit_type(nals[i])));
        const TracedUnit& t = traced[i];
        const uint8_t type = nal_unit_type(nals[i]);
        ASSERT_EQ(t.value("nal_unit_type"), type);
        if (type == kNalSps) {
            auto sps = parse_sps(nals[i]);
            ASSERT_TRUE(sps.has_value()) << fmt::format("{:#}", sps.error());
            expect_sps_agrees(t, *sps);
            tables.sps_table[sps->sps_seq_parameter_set_id] = std::make_shared<const Sps>(*sps);
        } else if (type == kNalPps) {
            auto pps = parse_pps(nals[i]);
            ASSERT_TRUE(pps.has_value()) << fmt::format("{:#}", pps.error());
            expect_pps_agrees(t, *pps);
            tables.pps_table[pps->pps_pic_parameter_set_id] = std::make_shared<const Pps>(*pps);
        } else if (type < 32 && t.value("first_slice_segment_in_pic_flag") == 1) {
            auto header = parse_slice_header(tables, nals[i]);
            ASSERT_TRUE(header.has_value()) << fmt::format("{:#}", header.error());
            expect_slice_agrees(t, *header);
            ++slices;
        }
    }
    EXPECT_GT(slices, 0u);
}

// Per picture, in output order, the MD5 of its visible 8-bit planes as libavcodec decodes them.
std::vector<std::string> picture_checksums(const std::vector<Bytes>& packets) {
    std::vector<std::string> out;
    decode_with_libavcodec(packets, [&](const AVFrame& f) {
        AVMD5* md5 = av_md5_alloc();
        av_md5_init(md5);
        for (int plane = 0; plane < 3; ++plane) {
            const int w = plane ? f.width / 2 : f.width;
            const int h = plane ? f.height / 2 : f.height;
            for (int y = 0; y < h; ++y)
                av_md5_update(md5, f.data[plane] + y * f.linesize[plane], static_cast<size_t>(w));
        }
        uint8_t sum[16];
        av_md5_final(md5, sum);
        av_free(md5);
        out.push_back(fmt::format("{:02x}", fmt::join(sum, "")));
    });
    return out;
}

// One picture as trace_headers read it: the sets in force and its first slice segment header.
struct TracedPicture {
    TracedUnit sps, pps, slice;
};

std::vector<TracedPicture> traced_pictures(const std::vector<TracedUnit>& units) {
    std::vector<TracedPicture> out;
    TracedUnit sps, pps;
    for (const TracedUnit& t : units) {
        const int64_t type = t.value("nal_unit_type");
        if (type == kNalSps) sps = t;
        if (type == kNalPps) pps = t;
        if (type < 32 && t.value("first_slice_segment_in_pic_flag") == 1) out.push_back({sps, pps, t});
    }
    return out;
}

// The PicParams image against the traced sets and header: every value it takes from them.
void expect_pic_params_agree(const Bytes& pp, const TracedPicture& t) {
    const TracedUnit &sps = t.sps, &pps = t.pps;
    auto last = [](const TracedUnit& unit, std::string_view prefix) {
        int64_t value = -1;
        for (const TracedElement& e : unit.elements) {
            if (e.name.starts_with(prefix)) value = e.value;
        }
        return value;
    };
    const int64_t log2_min_cb = sps.value("log2_min_luma_coding_block_size_minus3") + 3;
    EXPECT_EQ(le16(pp, 0), sps.value("pic_width_in_luma_samples") >> log2_min_cb);
    EXPECT_EQ(le16(pp, 2), sps.value("pic_height_in_luma_samples") >> log2_min_cb);
    EXPECT_EQ(le16(pp, 4), sps.value("chroma_format_idc") | sps.value("separate_colour_plane_flag", 0) << 2 |
                               sps.value("bit_depth_luma_minus8") << 3 | sps.value("bit_depth_chroma_minus8") << 6 |
                               sps.value("log2_max_pic_order_cnt_lsb_minus4") << 9);
    const struct {
        size_t offset;
        const TracedUnit& unit;
        const char* name;
        int64_t fallback;
    } bytes[] = {
        {8, sps, "log2_min_luma_coding_block_size_minus3", -1},
        {9, sps, "log2_diff_max_min_luma_coding_block_size", -1},
        {10, sps, "log2_min_luma_transform_block_size_minus2", -1},
        {11, sps, "log2_diff_max_min_luma_transform_block_size", -1},
        {12, sps, "max_transform_hierarchy_depth_inter", -1},
        {13, sps, "max_transform_hierarchy_depth_intra", -1},
        {14, sps, "num_short_term_ref_pic_sets", -1},
        {15, sps, "num_long_term_ref_pics_sps", 0},
        {16, pps, "num_ref_idx_l0_default_active_minus1", -1},
        {17, pps, "num_ref_idx_l1_default_active_minus1", -1},
        {18, pps, "init_qp_minus26", -1},
        {32, pps, "pps_cb_qp_offset", -1},
        {33, pps, "pps_cr_qp_offset", -1},
        {34, pps, "num_tile_columns_minus1", 0},
        {35, pps, "num_tile_rows_minus1", 0},
        {116, pps, "diff_cu_qp_delta_depth", 0},
        {117, pps, "pps_beta_offset_div2", 0},
        {118, pps, "pps_tc_offset_div2", 0},
        {119, pps, "log2_parallel_merge_level_minus2", -1},
    };
    for (const auto& b : bytes) {
        EXPECT_EQ(static_cast<int8_t>(pp[b.offset]), static_cast<int8_t>(b.unit.value(b.name, b.fallback))) << b.name;
    }
    EXPECT_EQ(pp[7], last(sps, "sps_max_dec_pic_buffering_minus1"));
    const struct {
        uint32_t bit, width;
        const TracedUnit& unit;
        const char* name;
        int64_t fallback;
    } tools[] = {
        {0, 1, sps, "scaling_list_enabled_flag", -1},
        {1, 1, sps, "amp_enabled_flag", -1},
        {2, 1, sps, "sample_adaptive_offset_enabled_flag", -1},
        {3, 1, sps, "pcm_enabled_flag", -1},
        {4, 4, sps, "pcm_sample_bit_depth_luma_minus1", 0},
        {8, 4, sps, "pcm_sample_bit_depth_chroma_minus1", 0},
        {12, 2, sps, "log2_min_pcm_luma_coding_block_size_minus3", 0},
        {14, 2, sps, "log2_diff_max_min_pcm_luma_coding_block_size", 0},
        {16, 1, sps, "pcm_loop_filter_disabled_flag", 0},
        {17, 1, sps, "long_term_ref_pics_present_flag", -1},
        {18, 1, sps, "sps_temporal_mvp_enabled_flag", -1},
        {19, 1, sps, "strong_intra_smoothing_enabled_flag", -1},
        {20, 1, pps, "dependent_slice_segments_enabled_flag", -1},
        {21, 1, pps, "output_flag_present_flag", -1},
        {22, 3, pps, "num_extra_slice_header_bits", -1},
        {25, 1, pps, "sign_data_hiding_enabled_flag", -1},
        {26, 1, pps, "cabac_init_present_flag", -1},
    };
    const uint32_t tool_flags = le32(pp, 24);
    for (const auto& f : tools) {
        EXPECT_EQ(tool_flags >> f.bit & ((1u << f.width) - 1), f.unit.value(f.name, f.fallback)) << f.name;
    }
    EXPECT_EQ(tool_flags >> 27, 0u);
    const bool tiles = pps.value("tiles_enabled_flag") == 1;
    const int64_t type = t.slice.value("nal_unit_type");
    const bool irap = type >= 16 && type <= 23;
    const struct {
        uint32_t bit;
        int64_t expected;
        const char* name;
    } properties[] = {
        {0, pps.value("constrained_intra_pred_flag"), "constrained_intra_pred_flag"},
        {1, pps.value("transform_skip_enabled_flag"), "transform_skip_enabled_flag"},
        {2, pps.value("cu_qp_delta_enabled_flag"), "cu_qp_delta_enabled_flag"},
        {3, pps.value("pps_slice_chroma_qp_offsets_present_flag"), "pps_slice_chroma_qp_offsets_present_flag"},
        {4, pps.value("weighted_pred_flag"), "weighted_pred_flag"},
        {5, pps.value("weighted_bipred_flag"), "weighted_bipred_flag"},
        {6, pps.value("transquant_bypass_enabled_flag"), "transquant_bypass_enabled_flag"},
        {7, tiles, "tiles_enabled_flag"},
        {8, pps.value("entropy_coding_sync_enabled_flag"), "entropy_coding_sync_enabled_flag"},
        {9, pps.value("uniform_spacing_flag", 1), "uniform_spacing_flag"},
        {10, tiles && pps.value("loop_filter_across_tiles_enabled_flag") == 1, "loop_filter_across_tiles_enabled_flag"},
        {11, pps.value("pps_loop_filter_across_slices_enabled_flag"), "pps_loop_filter_across_slices_enabled_flag"},
        {12, pps.value("deblocking_filter_override_enabled_flag", 0), "deblocking_filter_override_enabled_flag"},
        {13, pps.value("pps_deblocking_filter_disabled_flag", 0), "pps_deblocking_filter_disabled_flag"},
        {14, pps.value("lists_modification_present_flag"), "lists_modification_present_flag"},
        {15, pps.value("slice_segment_header_extension_present_flag"), "slice_segment_header_extension_present_flag"},
        {16, irap, "IrapPicFlag"},
        {17, type == 19 || type == 20, "IdrPicFlag"},
        {18, irap, "IntraPicFlag"},
    };
    const uint32_t property_flags = le32(pp, 28);
    for (const auto& f : properties) EXPECT_EQ(property_flags >> f.bit & 1u, f.expected) << f.name;
    EXPECT_EQ(property_flags >> 19, 0u);
    // Explicit tile sizes as coded; the last one derived (checked where they are written).
    if (tiles && pps.value("uniform_spacing_flag") == 0) {
        for (int64_t i = 0; i < pps.value("num_tile_columns_minus1"); ++i)
            EXPECT_EQ(le16(pp, 36 + 2 * static_cast<size_t>(i)), pps.value(fmt::format("column_width_minus1[{}]", i)));
        for (int64_t i = 0; i < pps.value("num_tile_rows_minus1"); ++i)
            EXPECT_EQ(le16(pp, 74 + 2 * static_cast<size_t>(i)), pps.value(fmt::format("row_height_minus1[{}]", i)));
    } else {
        for (size_t at = 36; at < 116; ++at) EXPECT_EQ(pp[at], 0) << "tile sizes at byte " << at;
    }
    if (t.slice.value("short_term_ref_pic_set_sps_flag", 1) == 1) {
        EXPECT_EQ(pp[19], 0);
        EXPECT_EQ(le16(pp, 20), 0);
    } else {
        EXPECT_EQ(pp[19], t.slice.value("num_negative_pics", 0) + t.slice.value("num_positive_pics", 0));
    }
}

}  // namespace

TEST(HevcOracles, HeadersAgreeWithTraceHeadersOnEveryStream) {
    for (const OracleStream& stream : oracle_streams()) {
        SCOPED_TRACE(stream.name);
        const auto units = encode(stream.shape);
        if (units.empty() && !stream.decodable) continue;  // a libx265 without that bit depth
        ASSERT_FALSE(units.empty());
        BuiltinHevcDecoder tables;
        expect_stream_agrees(units, tables);
    }
}

namespace {

// H.265 8.3.4 without list modification: the current references in list order, repeated
// until the list has its active length.
std::vector<int32_t> reference_list(const std::vector<int32_t>& first, const std::vector<int32_t>& second,
                                    const std::vector<int32_t>& lt, size_t active) {
    std::vector<int32_t> all = first;
    all.insert(all.end(), second.begin(), second.end());
    all.insert(all.end(), lt.begin(), lt.end());
    std::vector<int32_t> out;
    while (!all.empty() && out.size() < active) out.push_back(all[out.size() % all.size()]);
    return out;
}

}  // namespace

TEST(HevcOracles, PicParamsAgreeWithTraceHeadersAndPocsAndListsWithTheX265Log) {
    size_t rasl = 0, cra = 0, upper_layer = 0, wrapped = 0, b_lists = 0;
    for (const OracleStream& stream : oracle_streams()) {
        if (!stream.decodable) continue;
        SCOPED_TRACE(stream.name);
        const auto encoded = encode_with_log(stream.shape);
        ASSERT_FALSE(encoded.units.empty());
        ASSERT_EQ(encoded.frames.size(), encoded.units.size()) << "one log line per access unit";
        // The active list lengths of each picture, as trace_headers reads its first slice.
        const auto traced = traced_pictures(trace_headers(encoded.units));
        ASSERT_EQ(traced.size(), encoded.units.size());
        HevcHarness h;
        for (size_t n = 0; n < encoded.units.size(); ++n) {
            SCOPED_TRACE(fmt::format("access unit {}", n));
            for (ByteView nal : split_annexb(encoded.units[n])) {
                const uint8_t type = nal_unit_type(nal);
                rasl += type == kNalRaslN || type == kNalRaslR ? 1u : 0u;
                cra += type == kNalCraNut ? 1u : 0u;
                upper_layer += type < 32 && nuh_temporal_id_plus1(nal) > 1 ? 1u : 0u;
            }
            const size_t before = h.fake->frames().size();
            auto out = h.decode(encoded.units[n]);
            ASSERT_TRUE(out.has_value()) << fmt::format("{:#}", out.error());
            ASSERT_EQ(h.fake->frames().size(), before + 1);
            const PictureRefs ours = refs_of(pic_params(h.fake->frames().back()));
            const X265Frame& theirs = encoded.frames[n];
            EXPECT_EQ(ours.poc, theirs.poc) << theirs.type;
            if (ours.poc >= 16 && stream.shape.params.find("log2-max-poc-lsb=4") != std::string::npos) ++wrapped;
            for (int32_t poc : ours.before) EXPECT_LT(poc, ours.poc);
            for (int32_t poc : ours.after) EXPECT_GT(poc, ours.poc);

            expect_pic_params_agree(pic_params(h.fake->frames().back()), traced[n]);
            const TracedUnit& slice = traced[n].slice;
            const auto& pps = h.decoder.pps_table.at(static_cast<size_t>(slice.value("slice_pic_parameter_set_id")));
            ASSERT_TRUE(pps);
            ASSERT_FALSE(pps->lists_modification_present_flag);
            const bool override_active = slice.value("num_ref_idx_active_override_flag", 0) == 1;
            const int64_t type = slice.value("slice_type");
            const size_t active0 =
                type == 2 ? 0
                          : static_cast<size_t>(override_active ? slice.value("num_ref_idx_l0_active_minus1") + 1
                                                                : pps->num_ref_idx_l0_default_active_minus1 + 1);
            const size_t active1 =
                type != 0 ? 0
                          : static_cast<size_t>(override_active ? slice.value("num_ref_idx_l1_active_minus1") + 1
                                                                : pps->num_ref_idx_l1_default_active_minus1 + 1);
            EXPECT_EQ(reference_list(ours.before, ours.after, ours.lt, active0), theirs.list0)
                << theirs.type << " POC " << theirs.poc;
            EXPECT_EQ(reference_list(ours.after, ours.before, ours.lt, active1), theirs.list1)
                << theirs.type << " POC " << theirs.poc;
            if (active1 > 0) ++b_lists;
        }
        EXPECT_EQ(h.fake->violations(), std::vector<std::string>{});
    }
    EXPECT_GT(cra, 0u);
    EXPECT_GT(rasl, 0u);
    EXPECT_GT(upper_layer, 0u);
    EXPECT_GT(wrapped, 0u);
    EXPECT_GT(b_lists, 0u);
}

namespace {

// Decodes every unit; per picture decoded, its unit's parameter sets and then exactly what
// the adapter was handed. Units that gave no decode cycle are counted in `skipped`.
std::vector<Bytes> handed_to_the_adapter(HevcHarness& h, std::span<const Bytes> units, size_t& skipped) {
    std::vector<Bytes> handed;
    skipped = 0;
    for (const Bytes& unit : units) {
        const size_t before = h.fake->frames().size();
        auto out = h.decode(unit);
        EXPECT_TRUE(out.has_value()) << fmt::format("{:#}", out.error());
        if (h.fake->frames().size() == before) {
            ++skipped;
            continue;
        }
        EXPECT_EQ(h.fake->frames().size(), before + 1);
        const auto& frame = h.fake->frames().back();
        Bytes packet;
        for (ByteView nal : split_annexb(unit)) {
            if (nal_unit_type(nal) < kNalVps || nal_unit_type(nal) > kNalPps) continue;
            packet.insert(packet.end(), {0, 0, 0, 1});
            packet.insert(packet.end(), nal.begin(), nal.end());
        }
        uint32_t size = 0;
        for (const DecoderBufferDesc& desc : frame.submitted) {
            if (desc.type == DecoderBufferType::Bitstream) size = desc.data_size;
        }
        const Bytes& bits = frame.buffers.at(DecoderBufferType::Bitstream);
        EXPECT_LE(size, bits.size());
        EXPECT_EQ(size % 128, 0u);
        packet.insert(packet.end(), bits.begin(), bits.begin() + std::min<ptrdiff_t>(size, std::ssize(bits)));
        handed.push_back(std::move(packet));
    }
    return handed;
}

bool has_nal_type(const Bytes& unit, std::initializer_list<uint8_t> types) {
    for (ByteView nal : split_annexb(unit)) {
        if (std::find(types.begin(), types.end(), nal_unit_type(nal)) != types.end()) return true;
    }
    return false;
}

}  // namespace

TEST(HevcOracles, RecordedBitstreamBuffersReDecodeToTheSourceChecksums) {
    for (const OracleStream& stream : oracle_streams()) {
        if (!stream.decodable) continue;
        SCOPED_TRACE(stream.name);
        const auto units = encode(stream.shape);
        ASSERT_FALSE(units.empty());
        const auto expected = picture_checksums(units);
        ASSERT_EQ(expected.size(), units.size());
        HevcHarness h;
        size_t skipped = 0;
        const auto handed = handed_to_the_adapter(h, units, skipped);
        EXPECT_EQ(skipped, 0u);
        EXPECT_EQ(picture_checksums(handed), expected);
    }
}

TEST(HevcOracles, JoiningAtACraSkipsItsRaslPicturesAsLibavcodecDoes) {
    const OracleStream& open_gop = oracle_streams()[0];
    ASSERT_NE(open_gop.shape.params.find("open-gop=1"), std::string::npos);
    const auto units = encode(open_gop.shape);
    ASSERT_FALSE(units.empty());
    const auto cra =
        std::find_if(units.begin(), units.end(), [](const Bytes& u) { return has_nal_type(u, {kNalCraNut}); });
    ASSERT_NE(cra, units.end());
    // The RASL pictures that follow the CRA before the next random-access point lead nowhere.
    size_t leading = 0;
    for (auto it = cra + 1; it != units.end() && !has_nal_type(*it, {kNalCraNut, kNalIdrWRadl, kNalIdrNLp}); ++it)
        leading += has_nal_type(*it, {kNalRaslN, kNalRaslR}) ? 1u : 0u;
    ASSERT_GT(leading, 0u);
    const std::vector<Bytes> joined(cra, units.end());
    const auto expected = picture_checksums(joined);
    ASSERT_EQ(expected.size(), joined.size() - leading);
    HevcHarness h;
    size_t skipped = 0;
    const auto handed = handed_to_the_adapter(h, joined, skipped);
    EXPECT_EQ(skipped, leading);
    EXPECT_EQ(picture_checksums(handed), expected);
    EXPECT_EQ(h.fake->violations(), std::vector<std::string>{});
}

namespace {

// A stream written by hand: the VPS of an x265 stream, then the written sets and pictures.
struct WrittenStream {
    WrittenSps sps;
    WrittenPps pps;
    std::vector<WrittenSlice> slices;
};

}  // namespace

TEST(HevcOracles, WrittenLongTermReferencesTilesAndPcm) {
    const auto x265 = encode({64, 64, 1, AV_PIX_FMT_YUV420P, ""});
    ASSERT_FALSE(x265.empty());
    Bytes vps;
    for (ByteView nal : split_annexb(x265[0])) {
        if (nal_unit_type(nal) != kNalVps) continue;
        vps = {0, 0, 0, 1};
        vps.insert(vps.end(), nal.begin(), nal.end());
    }
    ASSERT_FALSE(vps.empty());

    WrittenStream w;
    w.sps.log2_max_poc_lsb = 4;
    w.sps.pcm = PcmParams{8, 7, 3, 1, true};
    w.sps.st_sets = {StRefPicSet{{{-1, true}}, {}, 0}};
    w.sps.long_term_refs = true;
    w.sps.lt_sps = {{0, true}, {5, false}};
    // 160x96 in 16x16 CTBs: 10 columns, 6 rows.
    w.pps = {true, 2, 1, false, {2, 3}, {1}, false, true};
    // An IDR, a picture on the SPS's set, then POC 0 kept as a long-term reference, named
    // by its LSBs in the header, then through the SPS's candidate with its MSB cycle past
    // the 4-bit wrap.
    w.slices.push_back({kNalIdrNLp, 0, 2, true, 0, std::nullopt, {}, {}, 5});
    w.slices.push_back({1, 0, 1, true, 1, 0u, {}, {}, 0});
    WrittenSlice lt_by_lsb{1, 0, 1, true, 2, std::nullopt, StRefPicSet{{{-1, true}}, {}, 0}, {}, 1};
    lt_by_lsb.long_term = {WrittenLongTerm{false, 0, 0, true, std::nullopt}};
    w.slices.push_back(lt_by_lsb);
    for (uint32_t poc = 3; poc <= 18; ++poc) {
        WrittenSlice s{1, 0, 1, poc != 5, poc % 16, std::nullopt, StRefPicSet{{{-1, true}}, {}, 0}, {}, 2};
        s.long_term = {WrittenLongTerm{true, 0, 0, true, poc / 16}};
        w.slices.push_back(s);
    }

    std::vector<Bytes> units;
    std::vector<uint64_t> rps_bits;
    for (size_t i = 0; i < w.slices.size(); ++i) {
        Bytes unit = i == 0 ? vps : Bytes{};
        if (i == 0) {
            const Bytes sps = write_sps(w.sps), pps = write_pps(w.pps);
            unit.insert(unit.end(), sps.begin(), sps.end());
            unit.insert(unit.end(), pps.begin(), pps.end());
        }
        const auto slice = write_slice(w.sps, w.pps, w.slices[i]);
        unit.insert(unit.end(), slice.nal.begin(), slice.nal.end());
        units.push_back(std::move(unit));
        rps_bits.push_back(slice.st_rps_bits);
    }

    // The writer wrote what it meant to, and the parsers read what trace_headers reads.
    {
        BuiltinHevcDecoder tables;
        expect_stream_agrees(units, tables);
        const auto traced = trace_headers(units);
        ASSERT_FALSE(traced.empty());
        EXPECT_EQ(traced[3].value("num_entry_point_offsets"), 5);
        EXPECT_EQ(traced[5].value("poc_lsb_lt[0]"), 0);
        EXPECT_EQ(traced.back().value("delta_poc_msb_cycle_lt[0]"), 1);
    }

    const auto traced = traced_pictures(trace_headers(units));
    ASSERT_EQ(traced.size(), units.size());
    HevcHarness h;
    for (size_t n = 0; n < units.size(); ++n) {
        SCOPED_TRACE(fmt::format("picture {}", n));
        const size_t before = h.fake->frames().size();
        auto out = h.decode(units[n]);
        ASSERT_TRUE(out.has_value()) << fmt::format("{:#}", out.error());
        ASSERT_EQ(h.fake->frames().size(), before + 1);
        EXPECT_EQ(out->has_value(), w.slices[n].pic_output) << "pic_output_flag";
        const Bytes& pp = pic_params(h.fake->frames().back());
        expect_pic_params_agree(pp, traced[n]);
        const PictureRefs refs = refs_of(pp);
        const int32_t poc = static_cast<int32_t>(n);
        EXPECT_EQ(refs.poc, poc);
        EXPECT_EQ(le16(pp, 20), rps_bits[n]) << "num_bits_for_st_rps_in_slice";
        EXPECT_EQ(le16(pp, 4) >> 9 & 0xF, 0) << "log2_max_pic_order_cnt_lsb_minus4";
        // PCM: enabled, luma 8 and chroma 7 bits, 8x8 to 16x16, loop filter off.
        EXPECT_EQ(le32(pp, 24) & 0x1FFF8u, 1u << 3 | 7u << 4 | 6u << 8 | 0u << 12 | 1u << 14 | 1u << 16);
        EXPECT_TRUE(le32(pp, 24) & 1u << 17) << "long_term_ref_pics_present_flag";
        // Tiles: three columns and two rows, the last of each derived; no filter across them.
        const uint32_t picture_flags = le32(pp, 28);
        EXPECT_TRUE(picture_flags & 1u << 7);
        EXPECT_FALSE(picture_flags & 1u << 9) << "uniform_spacing_flag";
        EXPECT_FALSE(picture_flags & 1u << 10) << "loop_filter_across_tiles_enabled_flag";
        EXPECT_TRUE(le32(pp, 24) & 1u << 21) << "output_flag_present_flag";
        EXPECT_EQ(pp[34], 2);
        EXPECT_EQ(pp[35], 1);
        EXPECT_EQ((std::vector<uint16_t>{le16(pp, 36), le16(pp, 38), le16(pp, 40), le16(pp, 42)}),
                  (std::vector<uint16_t>{2, 3, 2, 0}));
        EXPECT_EQ((std::vector<uint16_t>{le16(pp, 74), le16(pp, 76), le16(pp, 78)}), (std::vector<uint16_t>{1, 3, 0}));
        if (n == 0) continue;
        EXPECT_EQ(refs.before, std::vector<int32_t>{poc - 1});
        if (n == 1) {
            EXPECT_TRUE(refs.lt.empty());
            continue;
        }
        EXPECT_EQ(refs.lt, std::vector<int32_t>{0}) << "POC 0 as the long-term reference";
        EXPECT_EQ(refs.lt_marked, std::vector<bool>{true});
    }
    EXPECT_EQ(h.decoder.dpb.size(), 3u);
    EXPECT_EQ(h.fake->violations(), std::vector<std::string>{});
}
