// Hostile bytes through Annex B splitting, emulation-prevention removal and the
// SPS, PPS and reference-picture-set parsers. Beyond "no crash, no
// out-of-bounds read": units lie inside the input, an RBSP is never longer than
// its payload, and whatever a parser accepts lies inside the ranges it promises.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "core/hevc/hevc_bitstream.h"
#include "core/hevc/hevc_params.h"

using namespace vesko;

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

void check_set(const StRefPicSet& set) {
    require(set.num_delta_pocs() <= kMaxStRefPics);
    int32_t last = 0;
    for (const auto& pic : set.negative) require(pic.delta_poc < 0);
    for (const auto& pic : set.positive) require(pic.delta_poc > 0);
    // Explicit sets are ordered nearest first; predicted ones follow the equations' order.
    if (set.num_delta_pocs_of_ref_rps == 0) {
        for (const auto& pic : set.negative) {
            require(pic.delta_poc < last);
            last = pic.delta_poc;
        }
        last = 0;
        for (const auto& pic : set.positive) {
            require(pic.delta_poc > last);
            last = pic.delta_poc;
        }
    }
}

void check_sps(const Sps& s) {
    require(s.sps_seq_parameter_set_id < kMaxSpsCount && s.chroma_format_idc <= 3);
    require(!s.separate_colour_plane_flag || s.chroma_format_idc == 3);
    require(s.pic_width_in_luma_samples >= 1 && s.pic_width_in_luma_samples <= 16888);
    require(s.pic_height_in_luma_samples >= 1 && s.pic_height_in_luma_samples <= 16888);
    require(s.pic_width_in_luma_samples % s.min_cb_size_y() == 0);
    require(s.pic_height_in_luma_samples % s.min_cb_size_y() == 0);
    require(s.bit_depth_luma >= 8 && s.bit_depth_luma <= 16 && s.bit_depth_chroma >= 8 && s.bit_depth_chroma <= 16);
    require(s.log2_max_pic_order_cnt_lsb >= 4 && s.log2_max_pic_order_cnt_lsb <= 16);
    require(s.max_dec_pic_buffering >= 1 && s.max_dec_pic_buffering <= 16 && s.sps_max_num_reorder_pics <= 15);
    require(s.log2_min_luma_coding_block_size >= 3 && s.log2_min_luma_coding_block_size <= 6);
    require(s.short_term_ref_pic_sets.size() <= kMaxShortTermRefPicSets);
    require(s.long_term_ref_pics_sps.size() <= kMaxLongTermRefPicsSps);
    for (const auto& lt : s.long_term_ref_pics_sps)
        require(lt.lt_ref_pic_poc_lsb_sps < (uint32_t{1} << s.log2_max_pic_order_cnt_lsb));
    for (const auto& set : s.short_term_ref_pic_sets) check_set(set);
}

void check_pps(const Pps& p) {
    require(p.pps_pic_parameter_set_id < kMaxPpsCount && p.pps_seq_parameter_set_id < kMaxSpsCount);
    require(p.init_qp_minus26 >= -62 && p.init_qp_minus26 <= 25);
    require(p.num_tile_columns_minus1 <= 19 && p.num_tile_rows_minus1 <= 21);
    const bool explicit_tiles = p.tiles_enabled_flag && !p.uniform_spacing_flag;
    require(p.column_width_minus1.size() == (explicit_tiles ? p.num_tile_columns_minus1 : 0u));
    require(p.row_height_minus1.size() == (explicit_tiles ? p.num_tile_rows_minus1 : 0u));
    for (uint16_t v : p.column_width_minus1) require(v <= 4096);
    for (uint16_t v : p.row_height_minus1) require(v <= 4096);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView input(data, size);

    // The input itself as one SPS and one PPS, so no start code is needed to reach them.
    if (auto sps = parse_sps(input)) check_sps(*sps);
    if (auto pps = parse_pps(input)) check_pps(*pps);

    const Sps* last_sps = nullptr;
    std::optional<Sps> held;
    for (ByteView nal : split_annexb(input)) {
        require(nal.size() >= kNalHeaderBytes && nal.data() >= data && nal.data() + nal.size() <= data + size);
        require(nal.back() != 0);
        const Bytes rbsp = unescape_rbsp(nal);
        require(rbsp.size() <= nal.size() - kNalHeaderBytes);
        const Bytes head = unescape_rbsp(nal, kSliceHeaderRbspBytes);
        require(head.size() <= kSliceHeaderRbspBytes && head.size() <= rbsp.size());
        require(std::equal(head.begin(), head.end(), rbsp.begin()));

        switch (nal_unit_type(nal)) {
            case kNalSps:
                if (auto sps = parse_sps(nal)) {
                    check_sps(*sps);
                    held = std::move(*sps);
                    last_sps = &*held;
                }
                break;
            case kNalPps:
                if (auto pps = parse_pps(nal)) check_pps(*pps);
                break;
            default:
                // Any other unit as a slice header's own reference picture set over the latest SPS's sets.
                if (last_sps) {
                    BitReader r(head);
                    const auto& sets = last_sps->short_term_ref_pic_sets;
                    if (auto set = parse_st_ref_pic_set(r, static_cast<uint32_t>(sets.size()), sets, true))
                        check_set(*set);
                }
                break;
        }
    }
    return 0;
}
