// A small HEVC header writer for what x265 never produces: long-term references, tiles with
// explicit sizes, PCM. It writes SPS, PPS and slice segment headers (the slice data is filler)
// as NAL units behind start codes, emulation prevention in place.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/base/bytes.h"
#include "core/hevc/hevc_params.h"

namespace vesko::testing {

struct WrittenSps {
    uint32_t width = 160, height = 96;  // 16x16 CTBs, 8x8 minimum CUs
    uint8_t log2_max_poc_lsb = 8;
    uint8_t max_dec_pic_buffering = 6;
    std::optional<PcmParams> pcm;
    std::vector<StRefPicSet> st_sets;  // written explicitly, no prediction
    bool long_term_refs = false;
    std::vector<LongTermRefPicSps> lt_sps;
};

struct WrittenPps {
    bool tiles = false;
    uint8_t columns_minus1 = 0, rows_minus1 = 0;
    bool uniform = true;
    std::vector<uint16_t> column_width_minus1, row_height_minus1;  // all but the last
    bool loop_filter_across_tiles = true;
    bool output_flag_present = false;
};

struct WrittenLongTerm {
    bool from_sps = false;
    uint32_t lt_idx_sps = 0;  // from_sps
    uint32_t poc_lsb_lt = 0;  // otherwise
    bool used = true;         // otherwise
    std::optional<uint32_t> delta_poc_msb_cycle_lt;
};

struct WrittenSlice {
    uint8_t nal_unit_type = 1;
    uint8_t temporal_id = 0;
    uint8_t slice_type = 1;  // 0 B, 1 P, 2 I
    bool pic_output = true;
    uint32_t poc_lsb = 0;
    std::optional<uint32_t> st_set_idx;  // one of the SPS's sets; else st_rps below
    StRefPicSet st_rps;
    std::vector<WrittenLongTerm> long_term;
    uint32_t entry_points = 0;  // with tiles
};

// What a written slice header's st_ref_pic_set() takes, in bits (0 when the SPS set is used).
struct WrittenSliceNal {
    Bytes nal;
    uint64_t st_rps_bits = 0;
};

Bytes write_sps(const WrittenSps& sps);
Bytes write_pps(const WrittenPps& pps);
WrittenSliceNal write_slice(const WrittenSps& sps, const WrittenPps& pps, const WrittenSlice& slice);

}  // namespace vesko::testing
