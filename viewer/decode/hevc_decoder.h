// The built-in HEVC decoder: it parses each access unit's slice headers, applies the
// random-access rules, resolves reference sets against its own picture buffer and hands the
// adapter's video decoder the DXVA parameter, matrix, slice and bitstream buffers, through a
// DecoderBackend. Pictures come out in decode order. One thread at a time uses a decoder.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/hevc/hevc_bitstream.h"
#include "core/hevc/hevc_params.h"
#include "platform/decoder_backend.h"

namespace vesko {

inline constexpr size_t kPicParamsBytes = 232;
inline constexpr size_t kDxvaQmatrixBytes = 1000;
inline constexpr size_t kDxvaSliceBytes = 10;
// RefPicList has this many entries; each current list at most kMaxCurrRefs.
inline constexpr size_t kMaxDpbEntries = 15;
inline constexpr size_t kMaxCurrRefs = 8;
inline constexpr size_t kRecentPocs = 64;
inline constexpr int kBeginFrameRetries = 200;
inline constexpr uint32_t kExtraSurfaces = 4;
inline constexpr uint32_t kSurfaceAlign = 128;
inline constexpr size_t kBitstreamAlign = 128;

inline constexpr std::string_view kWaitingForKeyframe = "waiting for a keyframe";
inline constexpr std::string_view kTooManyReferences = "too many reference pictures";

// A surface is written only while the decoder holds the one reference to its marker.
using SurfaceMarker = std::shared_ptr<const void>;

struct DpbEntry {
    uint64_t surface = 0;
    int32_t poc = 0;
    bool long_term = false;  // set once named as a long-term reference, never cleared
};

struct LongTermRef {
    uint32_t poc_lsb_lt = 0;
    uint32_t delta_poc_msb_cycle_lt = 0;  // DeltaPocMsbCycleLt, saturating
    bool used_by_curr_pic_lt = false;
    bool delta_poc_msb_present = false;
};

// One picture gathered from an access unit, with the parameter sets its first slice
// segment header was parsed with.
struct PendingPicture {
    uint8_t nal_unit_type = 0;
    uint8_t temporal_id = 0;
    uint8_t pps_id = 0;
    uint8_t slice_type = 0;
    bool pic_output_flag = true;
    uint32_t poc_lsb = 0;
    StRefPicSet st_rps;
    uint8_t num_delta_pocs = 0;  // both 0 unless the header carries its own set
    uint16_t st_rps_bits = 0;
    std::vector<LongTermRef> long_term;
    std::vector<ByteView> slices;  // borrowed from the access unit
    std::shared_ptr<const Sps> sps;
    std::shared_ptr<const Pps> pps;
};

// A decoded surface handed out; holding the marker keeps the surface unwritten.
struct BuiltinPicture {
    SurfaceMarker marker;
    uint32_t surface = 0;
};

struct BuiltinHevcDecoder {
    std::shared_ptr<DecoderBackend> backend;
    std::array<std::shared_ptr<const Sps>, kMaxSpsCount> sps_table;
    std::array<std::shared_ptr<const Pps>, kMaxPpsCount> pps_table;
    std::vector<DpbEntry> dpb;
    std::deque<int32_t> recent_pocs;  // oldest first
    int32_t prev_tid0_poc = 0;
    bool started = false;
    bool after_end_of_sequence = false;
    bool no_rasl_output_flag = false;
    bool has_objects = false;
    std::vector<SurfaceMarker> markers;  // one per surface while the objects exist
    uint32_t coded_width = 0;
    uint32_t coded_height = 0;
    uint64_t surface_count = 0;
    uint64_t next_surface = 0;
    uint64_t substitute_total = 0;
    uint32_t status_report_number = 0;
    bool reorder_warned = false;
    bool output_changed = false;
};

// The values of DXVA_PicParams_HEVC this decoder fills; the byte image lays them out.
struct HevcPicParams {
    uint16_t pic_width_in_min_cbs = 0, pic_height_in_min_cbs = 0;
    uint8_t chroma_format_idc = 0;
    bool separate_colour_plane_flag = false;
    uint8_t bit_depth_luma_minus8 = 0, bit_depth_chroma_minus8 = 0, log2_max_poc_lsb_minus4 = 0;
    uint8_t curr_pic = 0;
    uint8_t sps_max_dec_pic_buffering_minus1 = 0, log2_min_luma_cb_minus3 = 0, log2_diff_max_min_luma_cb = 0;
    uint8_t log2_min_tb_minus2 = 0, log2_diff_max_min_tb = 0, max_th_depth_inter = 0, max_th_depth_intra = 0;
    uint8_t num_short_term_ref_pic_sets = 0, num_long_term_ref_pics_sps = 0;
    uint8_t num_ref_idx_l0_default_active_minus1 = 0, num_ref_idx_l1_default_active_minus1 = 0;
    int8_t init_qp_minus26 = 0;
    uint8_t num_delta_pocs_of_ref_rps_idx = 0;
    uint16_t num_bits_for_st_rps_in_slice = 0;
    uint32_t coding_param_tool_flags = 0;
    uint32_t coding_setting_picture_property_flags = 0;
    int8_t pps_cb_qp_offset = 0, pps_cr_qp_offset = 0;
    uint8_t num_tile_columns_minus1 = 0, num_tile_rows_minus1 = 0;
    std::array<uint16_t, 19> column_width_minus1{};
    std::array<uint16_t, 21> row_height_minus1{};
    uint8_t diff_cu_qp_delta_depth = 0;
    int8_t pps_beta_offset_div2 = 0, pps_tc_offset_div2 = 0;
    uint8_t log2_parallel_merge_level_minus2 = 0;
    int32_t curr_pic_order_cnt_val = 0;
    std::array<uint8_t, 15> ref_pic_list{};  // 0xFF where unfilled
    std::array<int32_t, 15> pic_order_cnt_val_list{};
    std::array<uint8_t, 8> st_curr_before{}, st_curr_after{}, lt_curr{};  // 0xFF where unfilled
    uint32_t status_report_feedback_number = 0;
};

std::array<uint8_t, kPicParamsBytes> pic_params_image(const HevcPicParams& p);
// DXVA_Qmatrix_HEVC from the lists that apply.
std::array<uint8_t, kDxvaQmatrixBytes> qmatrix_image(const ScalingLists& lists);
void put_slice_control(std::span<uint8_t, kDxvaSliceBytes> out, uint32_t location, uint32_t bytes);

// H.265 8.3.1; every sum wraps in 32 bits.
int32_t picture_order_count(int32_t prev_tid0_poc, uint32_t lsb, uint8_t log2_max_poc_lsb);
// The column widths (or row heights) as the parameters carry them, the last one derived.
std::array<uint16_t, 19> tile_columns(const Pps& pps, uint32_t pic_width_in_ctbs);
std::array<uint16_t, 21> tile_rows(const Pps& pps, uint32_t pic_height_in_ctbs);

bool hevc_main_supported(DecoderBackend& backend);
Result<DecoderConfig> pick_decoder_config(DecoderBackend& backend, const DecoderDesc& desc);
Result<BuiltinHevcDecoder> create_builtin_decoder(std::shared_ptr<DecoderBackend> backend, uint32_t width,
                                                  uint32_t height);

// The first slice segment header of a picture (the NAL unit as split_annexb gives it).
Result<PendingPicture> parse_slice_header(const BuiltinHevcDecoder& decoder, ByteView nal);
Result<std::optional<BuiltinPicture>> decode_picture(BuiltinHevcDecoder& decoder, const PendingPicture& picture);
// One whole access unit; the last picture it produced, if any.
Result<std::optional<BuiltinPicture>> decode_builtin_access_unit(BuiltinHevcDecoder& decoder, ByteView access_unit);
// Drops the picture buffer and the random-access state; keeps the sets and the objects.
void flush_builtin_decoder(BuiltinHevcDecoder& decoder);

}  // namespace vesko
