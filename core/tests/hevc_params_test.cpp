// SPS, PPS, scaling-list and reference-picture-set parsing over hand-written
// bitstreams, for the limits and derivations real encoders rarely produce.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/hevc/hevc_params.h"
#include "core/tests/support/bit_writer.h"

using namespace vesko;
using vesko::testing::BitWriter;

namespace {

// The syntax elements of an SPS as the tests vary them; the defaults are a
// valid 1920x1080 Main stream.
struct SpsFields {
    uint32_t max_sub_layers_minus1 = 0;
    uint32_t profile_idc = 1;
    uint32_t sps_id = 0;
    uint32_t chroma_format_idc = 1;
    uint64_t width = 1920;
    uint64_t height = 1080;
    bool conformance_window = false;
    uint32_t log2_poc_lsb_minus4 = 4;
    bool ordering_info_present = false;
    std::vector<std::array<uint32_t, 3>> ordering = {{3, 1, 0}};
    uint32_t log2_min_cb_minus3 = 0;
    bool scaling_list_enabled = false;
    std::function<void(BitWriter&)> scaling_list_data;  // present when set
    bool pcm = false;
    std::function<void(BitWriter&)> short_term_sets = [](BitWriter& w) { w.ue(0); };
    std::vector<std::pair<uint32_t, bool>> long_term;
    bool long_term_present = false;
};

Bytes sps_nal(const SpsFields& f) {
    BitWriter w;
    w.bits(0, 4);
    w.bits(f.max_sub_layers_minus1, 3);
    w.flag(true);
    // profile_tier_level: general part, then no sub-layer profile or level.
    w.bits(0, 3);
    w.bits(f.profile_idc, 5);
    w.bits(0x60000000, 32);
    w.bits(0x900000000000, 48);
    w.bits(120, 8);
    for (uint32_t i = 0; i < f.max_sub_layers_minus1; ++i) w.bits(0, 2);
    if (f.max_sub_layers_minus1 > 0) w.bits(0, 2 * (8 - f.max_sub_layers_minus1));
    w.ue(f.sps_id);
    w.ue(f.chroma_format_idc);
    if (f.chroma_format_idc == 3) w.flag(false);
    w.ue(f.width);
    w.ue(f.height);
    w.flag(f.conformance_window);
    if (f.conformance_window) {
        for (uint64_t offset : {0u, 8u, 0u, 4u}) w.ue(offset);
    }
    w.ue(0);
    w.ue(0);
    w.ue(f.log2_poc_lsb_minus4);
    w.flag(f.ordering_info_present);
    for (const auto& t : f.ordering) {
        for (uint32_t v : t) w.ue(v);
    }
    w.ue(f.log2_min_cb_minus3);
    w.ue(3 - f.log2_min_cb_minus3);
    w.ue(0);
    w.ue(3);
    w.ue(2);
    w.ue(1);
    w.flag(f.scaling_list_enabled);
    if (f.scaling_list_enabled) {
        w.flag(bool(f.scaling_list_data));
        if (f.scaling_list_data) f.scaling_list_data(w);
    }
    w.flag(true);   // amp
    w.flag(false);  // sao
    w.flag(f.pcm);
    if (f.pcm) {
        w.bits(7, 4);
        w.bits(6, 4);
        w.ue(0);
        w.ue(2);
        w.flag(true);
    }
    f.short_term_sets(w);
    w.flag(f.long_term_present);
    if (f.long_term_present) {
        w.ue(f.long_term.size());
        for (auto [lsb, used] : f.long_term) {
            w.bits(lsb, f.log2_poc_lsb_minus4 + 4);
            w.flag(used);
        }
    }
    w.flag(true);   // sps_temporal_mvp_enabled_flag
    w.flag(false);  // strong_intra_smoothing_enabled_flag
    return w.nal(kNalSps);
}

std::string error_of(const auto& result) { return result ? std::string("ok") : result.error().message(); }

TEST(ParseSps, StoresTheFieldsTheDecoderReads) {
    SpsFields f;
    f.sps_id = 5;
    f.conformance_window = true;  // read over; the coded size stays
    f.pcm = true;
    f.long_term_present = true;
    f.long_term = {{200, true}, {3, false}};
    f.short_term_sets = [](BitWriter& w) {
        w.ue(1);
        w.ue(2);  // two negative pictures
        w.ue(0);
        w.ue(0);
        w.flag(true);
        w.ue(1);
        w.flag(false);
    };
    const auto sps = parse_sps(sps_nal(f));
    ASSERT_TRUE(sps) << sps.error().message();
    EXPECT_EQ(sps->sps_seq_parameter_set_id, 5);
    EXPECT_EQ(sps->general_profile_idc, 1);
    EXPECT_EQ(sps->chroma_format_idc, 1);
    EXPECT_EQ(sps->pic_width_in_luma_samples, 1920u);
    EXPECT_EQ(sps->pic_height_in_luma_samples, 1080u);
    EXPECT_EQ(sps->bit_depth_luma, 8);
    EXPECT_EQ(sps->log2_max_pic_order_cnt_lsb, 8);
    EXPECT_EQ(sps->max_dec_pic_buffering, 4);
    EXPECT_EQ(sps->sps_max_num_reorder_pics, 1);
    EXPECT_EQ(sps->log2_min_luma_coding_block_size, 3);
    EXPECT_EQ(sps->log2_diff_max_min_luma_coding_block_size, 3);
    EXPECT_EQ(sps->log2_min_luma_transform_block_size, 2);
    EXPECT_EQ(sps->log2_diff_max_min_luma_transform_block_size, 3);
    EXPECT_EQ(sps->max_transform_hierarchy_depth_inter, 2);
    EXPECT_EQ(sps->max_transform_hierarchy_depth_intra, 1);
    EXPECT_TRUE(sps->amp_enabled_flag);
    EXPECT_FALSE(sps->sample_adaptive_offset_enabled_flag);
    ASSERT_TRUE(sps->pcm);
    EXPECT_EQ(sps->pcm->pcm_sample_bit_depth_luma, 8);
    EXPECT_EQ(sps->pcm->pcm_sample_bit_depth_chroma, 7);
    EXPECT_EQ(sps->pcm->log2_min_pcm_luma_coding_block_size, 3);
    EXPECT_EQ(sps->pcm->log2_diff_max_min_pcm_luma_coding_block_size, 2);
    EXPECT_TRUE(sps->pcm->pcm_loop_filter_disabled_flag);
    ASSERT_EQ(sps->short_term_ref_pic_sets.size(), 1u);
    EXPECT_EQ(sps->short_term_ref_pic_sets[0].negative, (std::vector<StRefPic>{{-1, true}, {-3, false}}));
    ASSERT_EQ(sps->long_term_ref_pics_sps.size(), 2u);
    EXPECT_EQ(sps->long_term_ref_pics_sps[0].lt_ref_pic_poc_lsb_sps, 200u);
    EXPECT_TRUE(sps->long_term_ref_pics_sps[0].used_by_curr_pic_lt_sps_flag);
    EXPECT_EQ(sps->long_term_ref_pics_sps[1].lt_ref_pic_poc_lsb_sps, 3u);
    EXPECT_TRUE(sps->sps_temporal_mvp_enabled_flag);
    EXPECT_FALSE(sps->strong_intra_smoothing_enabled_flag);
    EXPECT_FALSE(sps->scaling_list_enabled_flag);
}

TEST(ParseSps, SubLayersAndTheirBufferingValues) {
    SpsFields f;
    f.max_sub_layers_minus1 = 7;
    EXPECT_EQ(error_of(parse_sps(sps_nal(f))), "bad sps_max_sub_layers_minus1");

    // Two sub-layers without ordering info: one triple, which is stored.
    f.max_sub_layers_minus1 = 2;
    f.ordering = {{5, 2, 0}};
    auto sps = parse_sps(sps_nal(f));
    ASSERT_TRUE(sps) << sps.error().message();
    EXPECT_EQ(sps->max_dec_pic_buffering, 6);
    EXPECT_EQ(sps->sps_max_num_reorder_pics, 2);

    // With ordering info, three triples; the third (highest sub-layer) is stored.
    f.ordering_info_present = true;
    f.ordering = {{1, 0, 0}, {2, 1, 9}, {15, 15, 0}};
    sps = parse_sps(sps_nal(f));
    ASSERT_TRUE(sps) << sps.error().message();
    EXPECT_EQ(sps->max_dec_pic_buffering, 16);
    EXPECT_EQ(sps->sps_max_num_reorder_pics, 15);

    f.ordering = {{1, 0, 0}, {2, 1, 9}, {16, 0, 0}};
    EXPECT_EQ(error_of(parse_sps(sps_nal(f))), "sps_max_dec_pic_buffering_minus1 out of range (16)");
}

TEST(ParseSps, PictureSizeLimits) {
    struct Case {
        uint64_t width, height;
        uint32_t log2_min_cb_minus3;
        std::string result;
    };
    const Case cases[] = {
        {16888, 1080, 0, "ok"},
        {16889, 1080, 0, "pic_width_in_luma_samples out of range (16889)"},
        {1920, 16896, 0, "pic_height_in_luma_samples out of range (16896)"},
        {1920, 1080, 1, "bad picture size 1920x1080"},  // MinCbSizeY 16
        {1920, 1088, 1, "ok"},
        {0, 1080, 0, "bad picture size 0x1080"},
        {1920, 0, 0, "bad picture size 1920x0"},
        {4294967294, 1080, 0, "pic_width_in_luma_samples out of range (4294967294)"},
        {4294967295, 1080, 0, "bad exp-Golomb code"},
    };
    for (const auto& c : cases) {
        SpsFields f;
        f.width = c.width;
        f.height = c.height;
        f.log2_min_cb_minus3 = c.log2_min_cb_minus3;
        const auto sps = parse_sps(sps_nal(f));
        EXPECT_EQ(error_of(sps), c.result) << c.width << "x" << c.height;
        if (sps) {
            EXPECT_EQ(sps->pic_width_in_luma_samples, c.width);
        }
    }
}

TEST(ParseSps, EveryCutIsTruncated) {
    SpsFields f;
    f.pcm = true;
    f.long_term_present = true;
    f.long_term = {{1, true}};
    const Bytes whole = sps_nal(f);
    ASSERT_TRUE(parse_sps(whole));
    for (size_t len = 0; len < whole.size(); ++len)
        EXPECT_EQ(error_of(parse_sps(ByteView(whole).first(len))), "truncated header") << len;
}

TEST(ParseSps, ReadsThroughEmulationPrevention) {
    // Four long-term candidates with lsb 0 and 8 bits each write zero bytes
    // that need emulation prevention.
    SpsFields f;
    f.long_term_present = true;
    f.long_term = {{0, false}, {0, false}, {0, false}, {0, false}, {1, true}};
    const Bytes nal = sps_nal(f);
    const Bytes escape = {0, 0, 3};
    ASSERT_NE(std::search(nal.begin(), nal.end(), escape.begin(), escape.end()), nal.end());
    const auto sps = parse_sps(nal);
    ASSERT_TRUE(sps) << sps.error().message();
    ASSERT_EQ(sps->long_term_ref_pics_sps.size(), 5u);
    EXPECT_EQ(sps->long_term_ref_pics_sps[4].lt_ref_pic_poc_lsb_sps, 1u);
    EXPECT_TRUE(sps->sps_temporal_mvp_enabled_flag);
}

// scaling_list_data() with every list predicted as the default except where
// `custom` writes its own.
using ListWriter = std::function<bool(BitWriter&, int size_id, int matrix_id)>;
void write_scaling_lists(BitWriter& w, const ListWriter& custom) {
    for (int size_id = 0; size_id < 4; ++size_id) {
        for (int matrix_id = 0; matrix_id < 6; matrix_id += size_id == 3 ? 3 : 1) {
            if (custom(w, size_id, matrix_id)) continue;
            w.flag(false);
            w.ue(0);
        }
    }
}
Bytes scaling_list_rbsp(const ListWriter& custom) {
    BitWriter w;
    write_scaling_lists(w, custom);
    return w.rbsp();
}

TEST(ScalingListData, DefaultsExplicitListsAndCopies) {
    const Bytes rbsp = scaling_list_rbsp([](BitWriter& w, int size_id, int matrix_id) {
        if (size_id == 3 && matrix_id == 0) {
            w.flag(true);
            w.se(12);                                             // DC 20
            for (int i = 0; i < 64; ++i) w.se(i == 0 ? -19 : 1);  // from the DC: 1, 2, 3, ...
            return true;
        }
        if (size_id == 3 && matrix_id == 3) {
            w.flag(false);
            w.ue(1);  // copies matrix 0 of the same size
            return true;
        }
        if (size_id == 0 && matrix_id == 1) {
            w.flag(true);
            for (int i = 0; i < 16; ++i) w.se(i == 0 ? 120 : -128);  // wraps modulo 256
            return true;
        }
        return false;
    });
    BitReader r(rbsp);
    const auto lists = parse_scaling_list_data(r);
    ASSERT_TRUE(lists) << lists.error().message();
    const ScalingLists initial = ScalingLists::initial();
    EXPECT_EQ(lists->lists[3][0][0], 1);
    EXPECT_EQ(lists->lists[3][0][63], 64);
    EXPECT_EQ(lists->dc[1][0], 20);
    EXPECT_EQ(lists->lists[3][3], lists->lists[3][0]);
    EXPECT_EQ(lists->dc[1][3], 20);
    EXPECT_EQ(lists->lists[0][1][0], 128);
    EXPECT_EQ(lists->lists[0][1][1], 0);
    EXPECT_EQ(lists->lists[0][1][2], 128);
    EXPECT_EQ(lists->lists[0][0], initial.lists[0][0]);
    EXPECT_EQ(lists->lists[2][4], kDefaultScalingListInter);
    EXPECT_EQ(lists->lists[1][2], kDefaultScalingListIntra);
    EXPECT_EQ(initial.lists[0][5][63], 16);
    EXPECT_EQ(initial.lists[3][3], kDefaultScalingListInter);
    EXPECT_EQ(initial.dc[0][2], 16);
}

TEST(ScalingListData, LimitsAndBadReferences) {
    struct Case {
        ListWriter writer;
        std::string result;
    };
    auto dc_case = [](int64_t dc_minus8) {
        return [dc_minus8](BitWriter& w, int size_id, int matrix_id) {
            if (size_id != 2 || matrix_id != 0) return false;
            w.flag(true);
            w.se(dc_minus8);
            for (int i = 0; i < 64; ++i) w.se(0);
            return true;
        };
    };
    const Case cases[] = {
        {dc_case(-7), "ok"},
        {dc_case(247), "ok"},
        {dc_case(-8), "scaling_list_dc_coef_minus8 out of range (-8)"},
        {dc_case(248), "scaling_list_dc_coef_minus8 out of range (248)"},
        {[](BitWriter& w, int size_id, int matrix_id) {
             if (size_id != 3 || matrix_id != 0) return false;
             w.flag(false);
             w.ue(1);
             return true;
         },
         "bad scaling_list_pred_matrix_id_delta"},
        {[](BitWriter& w, int size_id, int matrix_id) {
             if (size_id != 1 || matrix_id != 2) return false;
             w.flag(false);
             w.ue(3);
             return true;
         },
         "bad scaling_list_pred_matrix_id_delta"},
        {[](BitWriter& w, int size_id, int matrix_id) {
             if (size_id != 1 || matrix_id != 5) return false;
             w.flag(false);
             w.ue(6);
             return true;
         },
         "scaling_list_pred_matrix_id_delta out of range (6)"},
        {[](BitWriter& w, int size_id, int matrix_id) {
             if (size_id != 0 || matrix_id != 0) return false;
             w.flag(true);
             w.se(128);
             return true;
         },
         "scaling_list_delta_coef out of range (128)"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Bytes rbsp = scaling_list_rbsp(cases[i].writer);
        BitReader r(rbsp);
        EXPECT_EQ(error_of(parse_scaling_list_data(r)), cases[i].result) << i;
    }
}

TEST(ScalingListData, InTheSps) {
    SpsFields f;
    f.scaling_list_enabled = true;
    EXPECT_FALSE(parse_sps(sps_nal(f))->sps_scaling_list_data_present_flag);
    f.scaling_list_data = [](BitWriter& w) {
        write_scaling_lists(w, [](BitWriter& list, int size_id, int matrix_id) {
            if (size_id != 1 || matrix_id != 0) return false;
            list.flag(true);
            for (int i = 0; i < 64; ++i) list.se(i == 0 ? 1 : 0);  // flat 9
            return true;
        });
    };
    const auto sps = parse_sps(sps_nal(f));
    ASSERT_TRUE(sps) << sps.error().message();
    EXPECT_TRUE(sps->scaling_list_enabled_flag);
    EXPECT_TRUE(sps->sps_scaling_list_data_present_flag);
    std::array<uint8_t, 64> nine;
    nine.fill(9);
    EXPECT_EQ(sps->scaling_lists.lists[1][0], nine);
    EXPECT_EQ(sps->scaling_lists.lists[1][1], kDefaultScalingListIntra);
    EXPECT_TRUE(sps->sps_temporal_mvp_enabled_flag);
}

TEST(StRefPicSet, ExplicitSets) {
    BitWriter w;
    w.ue(2);  // negative: -1 (used), -4
    w.ue(1);  // positive: +2 (used)
    w.ue(0);
    w.flag(true);
    w.ue(2);
    w.flag(false);
    w.ue(1);
    w.flag(true);
    BitReader r(w.rbsp());
    const auto set = parse_st_ref_pic_set(r, 0, {}, false);
    ASSERT_TRUE(set) << set.error().message();
    EXPECT_EQ(set->negative, (std::vector<StRefPic>{{-1, true}, {-4, false}}));
    EXPECT_EQ(set->positive, (std::vector<StRefPic>{{2, true}}));
    EXPECT_EQ(set->num_delta_pocs_of_ref_rps, 0);
    EXPECT_EQ(r.position(), 16u);

    struct Case {
        uint32_t negative, positive;
        std::string result;
    };
    const Case limits[] = {
        {10, 7, "reference picture set too large"},  // before any delta is read
        {16, 0, "truncated header"},
        {17, 0, "num_negative_pics out of range (17)"},
        {0, 17, "num_positive_pics out of range (17)"},
    };
    for (const auto& c : limits) {
        BitWriter counts;
        counts.ue(c.negative);
        counts.ue(c.positive);
        BitReader cr(counts.rbsp());
        EXPECT_EQ(error_of(parse_st_ref_pic_set(cr, 0, {}, false)), c.result) << c.negative << "+" << c.positive;
    }
    BitWriter far;
    far.ue(1);
    far.ue(0);
    far.ue(32768);
    BitReader fr(far.rbsp());
    EXPECT_EQ(error_of(parse_st_ref_pic_set(fr, 0, {}, false)), "delta_poc_s0_minus1 out of range (32768)");
}

TEST(StRefPicSet, PredictedSets) {
    const std::vector<StRefPicSet> sps_sets = {
        {{{-1, true}}, {}, 0},
        {{{-2, true}, {-4, false}}, {{1, true}, {3, true}}, 0},
    };
    // Set 1 predicted from set 0 with deltaRps -1 and every flag 1.
    BitWriter w;
    w.flag(true);  // inter_ref_pic_set_prediction_flag
    w.flag(true);  // delta_rps_sign
    w.ue(0);       // abs_delta_rps_minus1
    w.flag(true);  // j = 0
    w.flag(true);  // j = 1 (deltaRps itself)
    BitReader r(w.rbsp());
    auto set = parse_st_ref_pic_set(r, 1, std::span(sps_sets).first(1), false);
    ASSERT_TRUE(set) << set.error().message();
    EXPECT_EQ(set->negative, (std::vector<StRefPic>{{-1, true}, {-2, true}}));
    EXPECT_TRUE(set->positive.empty());
    EXPECT_EQ(set->num_delta_pocs_of_ref_rps, 1);

    // In a slice header, from set 1 (delta_idx_minus1 0) with deltaRps +2; the
    // picture at -4 is dropped (use_delta_flag 0), the one at -2 kept unused.
    BitWriter s;
    s.flag(true);
    s.ue(0);        // delta_idx_minus1
    s.flag(false);  // sign +
    s.ue(1);        // deltaRps 2
    s.flag(false);  // j 0 (-2 → 0): not used, use_delta 1 (dPoc 0 is in neither list)
    s.flag(true);
    s.flag(false);  // j 1 (-4 → -2): not used, use_delta 0
    s.flag(false);
    s.flag(true);   // j 2 (+1 → +3)
    s.flag(false);  // j 3 (+3 → +5): not used, use_delta 1
    s.flag(true);
    s.flag(true);  // j 4 (deltaRps itself, +2)
    BitReader sr(s.rbsp());
    set = parse_st_ref_pic_set(sr, 2, sps_sets, true);
    ASSERT_TRUE(set) << set.error().message();
    EXPECT_TRUE(set->negative.empty());
    EXPECT_EQ(set->positive, (std::vector<StRefPic>{{2, true}, {3, true}, {5, false}}));
    EXPECT_EQ(set->num_delta_pocs_of_ref_rps, 4);
    EXPECT_EQ(sr.position(), 14u);

    BitWriter bad;
    bad.flag(true);
    bad.ue(2);  // deltaIdx 3 > stRpsIdx 2
    BitReader br(bad.rbsp());
    EXPECT_EQ(error_of(parse_st_ref_pic_set(br, 2, sps_sets, true)), "bad delta_idx_minus1");
    BitWriter worse;
    worse.flag(true);
    worse.ue(64);
    BitReader wr(worse.rbsp());
    EXPECT_EQ(error_of(parse_st_ref_pic_set(wr, 2, sps_sets, true)), "delta_idx_minus1 out of range (64)");
}

TEST(StRefPicSet, PredictionBeyondSixteenPicturesFails) {
    StRefPicSet sixteen;
    for (int i = 1; i <= 16; ++i) sixteen.negative.push_back({-i, true});
    BitWriter w;
    w.flag(true);
    w.flag(false);
    w.ue(99);  // deltaRps +100: every picture and deltaRps itself stay
    for (int j = 0; j <= 16; ++j) w.flag(true);
    BitReader r(w.rbsp());
    const std::vector<StRefPicSet> sets = {sixteen};
    EXPECT_EQ(error_of(parse_st_ref_pic_set(r, 1, sets, false)), "reference picture set too large");
}

// The syntax elements of a PPS as the tests vary them.
struct PpsFields {
    uint32_t pps_id = 3;
    int64_t init_qp_minus26 = -4;
    int64_t cb_qp_offset = 2;
    bool tiles = false;
    bool uniform_spacing = true;
    uint32_t tile_columns_minus1 = 0;
    uint32_t tile_rows_minus1 = 0;
    std::vector<uint32_t> widths, heights;
    bool deblocking_control = false;
    bool deblocking_disabled = false;
    int64_t beta = 0, tc = 0;
};

Bytes pps_nal(const PpsFields& f) {
    BitWriter w;
    w.ue(f.pps_id);
    w.ue(15);       // pps_seq_parameter_set_id
    w.flag(true);   // dependent_slice_segments_enabled_flag
    w.flag(false);  // output_flag_present_flag
    w.bits(5, 3);   // num_extra_slice_header_bits
    w.flag(true);   // sign_data_hiding_enabled_flag
    w.flag(false);  // cabac_init_present_flag
    w.ue(2);
    w.ue(14);
    w.se(f.init_qp_minus26);
    w.flag(false);
    w.flag(true);
    w.flag(true);  // cu_qp_delta_enabled_flag
    w.ue(2);
    w.se(f.cb_qp_offset);
    w.se(-12);
    w.flag(true);   // pps_slice_chroma_qp_offsets_present_flag
    w.flag(false);  // weighted_pred_flag
    w.flag(true);   // weighted_bipred_flag
    w.flag(false);  // transquant_bypass_enabled_flag
    w.flag(f.tiles);
    w.flag(true);  // entropy_coding_sync_enabled_flag
    if (f.tiles) {
        w.ue(f.tile_columns_minus1);
        w.ue(f.tile_rows_minus1);
        w.flag(f.uniform_spacing);
        for (uint32_t v : f.widths) w.ue(v);
        for (uint32_t v : f.heights) w.ue(v);
        w.flag(false);  // loop_filter_across_tiles_enabled_flag
    }
    w.flag(true);  // pps_loop_filter_across_slices_enabled_flag
    w.flag(f.deblocking_control);
    if (f.deblocking_control) {
        w.flag(true);
        w.flag(f.deblocking_disabled);
        if (!f.deblocking_disabled) {
            w.se(f.beta);
            w.se(f.tc);
        }
    }
    w.flag(false);  // pps_scaling_list_data_present_flag
    w.flag(true);   // lists_modification_present_flag
    w.ue(4);
    w.flag(true);  // slice_segment_header_extension_present_flag
    return w.nal(kNalPps);
}

TEST(ParsePps, StoresTheFieldsTheDecoderReads) {
    const auto pps = parse_pps(pps_nal({}));
    ASSERT_TRUE(pps) << pps.error().message();
    EXPECT_EQ(pps->pps_pic_parameter_set_id, 3);
    EXPECT_EQ(pps->pps_seq_parameter_set_id, 15);
    EXPECT_TRUE(pps->dependent_slice_segments_enabled_flag);
    EXPECT_FALSE(pps->output_flag_present_flag);
    EXPECT_EQ(pps->num_extra_slice_header_bits, 5);
    EXPECT_TRUE(pps->sign_data_hiding_enabled_flag);
    EXPECT_EQ(pps->num_ref_idx_l0_default_active_minus1, 2);
    EXPECT_EQ(pps->num_ref_idx_l1_default_active_minus1, 14);
    EXPECT_EQ(pps->init_qp_minus26, -4);
    EXPECT_TRUE(pps->transform_skip_enabled_flag);
    EXPECT_TRUE(pps->cu_qp_delta_enabled_flag);
    EXPECT_EQ(pps->diff_cu_qp_delta_depth, 2);
    EXPECT_EQ(pps->pps_cb_qp_offset, 2);
    EXPECT_EQ(pps->pps_cr_qp_offset, -12);
    EXPECT_TRUE(pps->pps_slice_chroma_qp_offsets_present_flag);
    EXPECT_TRUE(pps->weighted_bipred_flag);
    EXPECT_TRUE(pps->entropy_coding_sync_enabled_flag);
    // Without tiles and without deblocking control, the defaults.
    EXPECT_FALSE(pps->tiles_enabled_flag);
    EXPECT_EQ(pps->num_tile_columns_minus1, 0);
    EXPECT_TRUE(pps->uniform_spacing_flag);
    EXPECT_TRUE(pps->loop_filter_across_tiles_enabled_flag);
    EXPECT_TRUE(pps->pps_loop_filter_across_slices_enabled_flag);
    EXPECT_FALSE(pps->deblocking_filter_override_enabled_flag);
    EXPECT_FALSE(pps->pps_deblocking_filter_disabled_flag);
    EXPECT_EQ(pps->pps_beta_offset_div2, 0);
    EXPECT_EQ(pps->pps_tc_offset_div2, 0);
    EXPECT_TRUE(pps->lists_modification_present_flag);
    EXPECT_EQ(pps->log2_parallel_merge_level_minus2, 4);
    EXPECT_TRUE(pps->slice_segment_header_extension_present_flag);
}

TEST(ParsePps, TilesAndDeblocking) {
    PpsFields f;
    f.tiles = true;
    f.uniform_spacing = false;
    f.tile_columns_minus1 = 3;
    f.tile_rows_minus1 = 1;
    f.widths = {9, 4096, 0};
    f.heights = {16};
    f.deblocking_control = true;
    f.beta = -6;
    f.tc = 6;
    auto pps = parse_pps(pps_nal(f));
    ASSERT_TRUE(pps) << pps.error().message();
    EXPECT_EQ(pps->column_width_minus1, (std::vector<uint16_t>{9, 4096, 0}));
    EXPECT_EQ(pps->row_height_minus1, (std::vector<uint16_t>{16}));
    EXPECT_FALSE(pps->loop_filter_across_tiles_enabled_flag);
    EXPECT_TRUE(pps->deblocking_filter_override_enabled_flag);
    EXPECT_EQ(pps->pps_beta_offset_div2, -6);
    EXPECT_EQ(pps->pps_tc_offset_div2, 6);

    f.deblocking_disabled = true;
    pps = parse_pps(pps_nal(f));
    ASSERT_TRUE(pps) << pps.error().message();
    EXPECT_TRUE(pps->pps_deblocking_filter_disabled_flag);
    EXPECT_EQ(pps->pps_beta_offset_div2, 0);

    f.uniform_spacing = true;
    f.widths.clear();
    f.heights.clear();
    pps = parse_pps(pps_nal(f));
    ASSERT_TRUE(pps) << pps.error().message();
    EXPECT_EQ(pps->num_tile_columns_minus1, 3);
    EXPECT_TRUE(pps->column_width_minus1.empty());
}

TEST(ParsePps, OutOfRangeValues) {
    struct Case {
        std::function<void(PpsFields&)> change;
        std::string result;
    };
    const Case cases[] = {
        {[](PpsFields& f) { f.pps_id = 64; }, "pps_pic_parameter_set_id out of range (64)"},
        {[](PpsFields& f) { f.init_qp_minus26 = 26; }, "init_qp_minus26 out of range (26)"},
        {[](PpsFields& f) { f.init_qp_minus26 = -63; }, "init_qp_minus26 out of range (-63)"},
        {[](PpsFields& f) { f.init_qp_minus26 = -62; }, "ok"},
        {[](PpsFields& f) { f.cb_qp_offset = 13; }, "pps_cb_qp_offset out of range (13)"},
        {[](PpsFields& f) {
             f.tiles = true;
             f.tile_columns_minus1 = 20;
         },
         "num_tile_columns_minus1 out of range (20)"},
        {[](PpsFields& f) {
             f.tiles = true;
             f.tile_rows_minus1 = 22;
         },
         "num_tile_rows_minus1 out of range (22)"},
        {[](PpsFields& f) {
             f.tiles = true;
             f.uniform_spacing = false;
             f.tile_columns_minus1 = 1;
             f.widths = {4097};
         },
         "column_width_minus1 out of range (4097)"},
        {[](PpsFields& f) {
             f.deblocking_control = true;
             f.tc = -7;
         },
         "pps_tc_offset_div2 out of range (-7)"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        PpsFields f;
        cases[i].change(f);
        EXPECT_EQ(error_of(parse_pps(pps_nal(f))), cases[i].result) << i;
    }
    const Bytes whole = pps_nal({});
    for (size_t len = 0; len < whole.size(); ++len)
        EXPECT_EQ(error_of(parse_pps(ByteView(whole).first(len))), "truncated header") << len;
}

}  // namespace
