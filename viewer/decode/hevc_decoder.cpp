#include "viewer/decode/hevc_decoder.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "core/log/logs.h"

namespace vesko {

namespace {

constexpr uint32_t kNoEntry = 0xFF;

bool is_irap(uint8_t type) { return type >= kNalBlaWLp && type <= kNalIrapReserved23; }
bool is_idr(uint8_t type) { return type == kNalIdrWRadl || type == kNalIdrNLp; }
bool is_rasl(uint8_t type) { return type == kNalRaslN || type == kNalRaslR; }
bool is_slice(uint8_t type) { return type <= kNalRaslR || (type >= kNalBlaWLp && type <= kNalCraNut); }

uint32_t ceil_log2(size_t n) {
    uint32_t bits = 0;
    while ((size_t{1} << bits) < n) ++bits;
    return bits;
}

uint32_t align_up(uint32_t value, uint32_t step) {
    return static_cast<uint32_t>((uint64_t{value} + step - 1) / step * step);
}

void put_le(std::span<uint8_t> out, size_t offset, uint64_t value, size_t bytes) {
    VESKO_ASSERT(offset + bytes <= out.size());
    for (size_t i = 0; i < bytes; ++i) out[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t flag(bool value, uint32_t bit) { return value ? uint32_t{1} << bit : 0; }

uint32_t field(uint32_t value, uint32_t bit, uint32_t width) { return (value & ((uint32_t{1} << width) - 1)) << bit; }

// Tiles' widths and heights: the coded values, and the last one derived from the picture.
template <size_t N>
std::array<uint16_t, N> tile_sizes(bool tiles, bool uniform, uint8_t count_minus1, const std::vector<uint16_t>& coded,
                                   uint32_t pic_in_ctbs) {
    std::array<uint16_t, N> out{};
    if (!tiles || uniform) return out;
    int64_t sum = 0;
    for (size_t i = 0; i < coded.size() && i < N; ++i) {
        out[i] = coded[i];
        sum += int64_t{coded[i]} + 1;
    }
    if (count_minus1 < N) {
        const int64_t last = int64_t{pic_in_ctbs} - sum - 1;
        out[count_minus1] = static_cast<uint16_t>(std::clamp<int64_t>(last, 0, 0xFFFF));
    }
    return out;
}

Status bounded_begin_frame(DecoderBackend& backend, uint32_t surface) {
    for (int attempt = 0;; ++attempt) {
        auto begun = backend.begin_frame(surface);
        if (begun) return {};
        const bool busy = begun.error() == kHrPending || begun.error() == kHrStillDrawing;
        if (!busy || attempt >= kBeginFrameRetries) return fail(hr_error("DecoderBeginFrame", begun.error()));
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

Result<DecoderBufferDesc> write_decoder_buffer(DecoderBackend& backend, DecoderBufferType type, ByteView bytes) {
    auto buffer = backend.get_buffer(type);
    if (!buffer) return fail(hr_error("GetDecoderBuffer", buffer.error()));
    if (buffer->data() == nullptr || buffer->size() < bytes.size()) {
        (void)backend.release_buffer(type);
        return fail(fmt::format("decoder buffer {} too small ({} < {} bytes)", static_cast<uint32_t>(type),
                                buffer->data() == nullptr ? 0 : buffer->size(), bytes.size()));
    }
    std::memcpy(buffer->data(), bytes.data(), bytes.size());
    if (auto released = backend.release_buffer(type); !released) {
        return fail(hr_error("ReleaseDecoderBuffer", released.error()));
    }
    return DecoderBufferDesc{type, static_cast<uint32_t>(bytes.size())};
}

// The bitstream buffer: every slice behind a three-byte start code, zero padding to the
// next 128 bytes; fills the slice-control image on the way.
Result<DecoderBufferDesc> write_bitstream(DecoderBackend& backend, const std::vector<ByteView>& slices,
                                          Bytes& slice_control) {
    auto buffer = backend.get_buffer(DecoderBufferType::Bitstream);
    if (!buffer) return fail(hr_error("GetDecoderBuffer (bitstream)", buffer.error()));
    uint64_t needed = 0;
    for (ByteView slice : slices) needed += uint64_t{slice.size()} + 3;
    const uint64_t available = buffer->data() == nullptr ? 0 : buffer->size();
    if (available < needed) {
        (void)backend.release_buffer(DecoderBufferType::Bitstream);
        return fail(
            fmt::format("frame too large for the decoder's bitstream buffer ({} > {} bytes)", needed, available));
    }
    std::span<uint8_t> out = *buffer;
    slice_control.assign(slices.size() * kDxvaSliceBytes, 0);
    size_t pos = 0;
    std::vector<uint32_t> sizes;
    for (size_t i = 0; i < slices.size(); ++i) {
        const uint8_t start_code[3] = {0, 0, 1};
        std::memcpy(out.data() + pos, start_code, 3);
        std::memcpy(out.data() + pos + 3, slices[i].data(), slices[i].size());
        put_le(slice_control, i * kDxvaSliceBytes, pos, 4);
        sizes.push_back(static_cast<uint32_t>(slices[i].size() + 3));
        pos += slices[i].size() + 3;
    }
    const size_t padded = std::min<size_t>((pos + kBitstreamAlign - 1) / kBitstreamAlign * kBitstreamAlign, out.size());
    std::memset(out.data() + pos, 0, padded - pos);
    if (!sizes.empty()) sizes.back() += static_cast<uint32_t>(padded - pos);
    for (size_t i = 0; i < sizes.size(); ++i) put_le(slice_control, i * kDxvaSliceBytes + 4, sizes[i], 4);
    if (auto released = backend.release_buffer(DecoderBufferType::Bitstream); !released) {
        return fail(hr_error("ReleaseDecoderBuffer (bitstream)", released.error()));
    }
    return DecoderBufferDesc{DecoderBufferType::Bitstream, static_cast<uint32_t>(padded)};
}

HevcPicParams fill_pic_params(const Sps& sps, const Pps& pps, const PendingPicture& picture, int32_t poc,
                              uint32_t surface, const std::vector<DpbEntry>& dpb, const std::vector<size_t>& before,
                              const std::vector<size_t>& after, const std::vector<size_t>& lt) {
    HevcPicParams p;
    p.pic_width_in_min_cbs =
        static_cast<uint16_t>(sps.pic_width_in_luma_samples >> sps.log2_min_luma_coding_block_size);
    p.pic_height_in_min_cbs =
        static_cast<uint16_t>(sps.pic_height_in_luma_samples >> sps.log2_min_luma_coding_block_size);
    p.chroma_format_idc = sps.chroma_format_idc;
    p.separate_colour_plane_flag = sps.separate_colour_plane_flag;
    p.bit_depth_luma_minus8 = static_cast<uint8_t>(sps.bit_depth_luma - 8);
    p.bit_depth_chroma_minus8 = static_cast<uint8_t>(sps.bit_depth_chroma - 8);
    p.log2_max_poc_lsb_minus4 = static_cast<uint8_t>(sps.log2_max_pic_order_cnt_lsb - 4);
    p.curr_pic = static_cast<uint8_t>(surface);
    p.sps_max_dec_pic_buffering_minus1 = static_cast<uint8_t>(sps.max_dec_pic_buffering - 1);
    p.log2_min_luma_cb_minus3 = static_cast<uint8_t>(sps.log2_min_luma_coding_block_size - 3);
    p.log2_diff_max_min_luma_cb = sps.log2_diff_max_min_luma_coding_block_size;
    p.log2_min_tb_minus2 = static_cast<uint8_t>(sps.log2_min_luma_transform_block_size - 2);
    p.log2_diff_max_min_tb = sps.log2_diff_max_min_luma_transform_block_size;
    p.max_th_depth_inter = sps.max_transform_hierarchy_depth_inter;
    p.max_th_depth_intra = sps.max_transform_hierarchy_depth_intra;
    p.num_short_term_ref_pic_sets = static_cast<uint8_t>(sps.short_term_ref_pic_sets.size());
    p.num_long_term_ref_pics_sps = static_cast<uint8_t>(sps.long_term_ref_pics_sps.size());
    p.num_ref_idx_l0_default_active_minus1 = pps.num_ref_idx_l0_default_active_minus1;
    p.num_ref_idx_l1_default_active_minus1 = pps.num_ref_idx_l1_default_active_minus1;
    p.init_qp_minus26 = pps.init_qp_minus26;
    p.num_delta_pocs_of_ref_rps_idx = picture.num_delta_pocs;
    p.num_bits_for_st_rps_in_slice = picture.st_rps_bits;

    uint32_t tools = flag(sps.scaling_list_enabled_flag, 0) | flag(sps.amp_enabled_flag, 1) |
                     flag(sps.sample_adaptive_offset_enabled_flag, 2) | flag(sps.pcm.has_value(), 3);
    if (sps.pcm) {
        tools |= field(sps.pcm->pcm_sample_bit_depth_luma - 1u, 4, 4) |
                 field(sps.pcm->pcm_sample_bit_depth_chroma - 1u, 8, 4) |
                 field(sps.pcm->log2_min_pcm_luma_coding_block_size - 3u, 12, 2) |
                 field(sps.pcm->log2_diff_max_min_pcm_luma_coding_block_size, 14, 2) |
                 flag(sps.pcm->pcm_loop_filter_disabled_flag, 16);
    }
    tools |= flag(sps.long_term_ref_pics_present_flag, 17) | flag(sps.sps_temporal_mvp_enabled_flag, 18) |
             flag(sps.strong_intra_smoothing_enabled_flag, 19) | flag(pps.dependent_slice_segments_enabled_flag, 20) |
             flag(pps.output_flag_present_flag, 21) | field(pps.num_extra_slice_header_bits, 22, 3) |
             flag(pps.sign_data_hiding_enabled_flag, 25) | flag(pps.cabac_init_present_flag, 26);
    p.coding_param_tool_flags = tools;

    const bool irap = is_irap(picture.nal_unit_type);
    p.coding_setting_picture_property_flags =
        flag(pps.constrained_intra_pred_flag, 0) | flag(pps.transform_skip_enabled_flag, 1) |
        flag(pps.cu_qp_delta_enabled_flag, 2) | flag(pps.pps_slice_chroma_qp_offsets_present_flag, 3) |
        flag(pps.weighted_pred_flag, 4) | flag(pps.weighted_bipred_flag, 5) |
        flag(pps.transquant_bypass_enabled_flag, 6) | flag(pps.tiles_enabled_flag, 7) |
        flag(pps.entropy_coding_sync_enabled_flag, 8) | flag(pps.uniform_spacing_flag, 9) |
        flag(pps.tiles_enabled_flag && pps.loop_filter_across_tiles_enabled_flag, 10) |
        flag(pps.pps_loop_filter_across_slices_enabled_flag, 11) |
        flag(pps.deblocking_filter_override_enabled_flag, 12) | flag(pps.pps_deblocking_filter_disabled_flag, 13) |
        flag(pps.lists_modification_present_flag, 14) | flag(pps.slice_segment_header_extension_present_flag, 15) |
        flag(irap, 16) | flag(is_idr(picture.nal_unit_type), 17) | flag(irap, 18);

    p.pps_cb_qp_offset = pps.pps_cb_qp_offset;
    p.pps_cr_qp_offset = pps.pps_cr_qp_offset;
    if (pps.tiles_enabled_flag) {
        p.num_tile_columns_minus1 = pps.num_tile_columns_minus1;
        p.num_tile_rows_minus1 = pps.num_tile_rows_minus1;
    }
    const uint32_t ctb =
        uint32_t{1} << (sps.log2_min_luma_coding_block_size + sps.log2_diff_max_min_luma_coding_block_size);
    p.column_width_minus1 = tile_columns(pps, (sps.pic_width_in_luma_samples + ctb - 1) / ctb);
    p.row_height_minus1 = tile_rows(pps, (sps.pic_height_in_luma_samples + ctb - 1) / ctb);
    p.diff_cu_qp_delta_depth = pps.diff_cu_qp_delta_depth;
    p.pps_beta_offset_div2 = pps.pps_beta_offset_div2;
    p.pps_tc_offset_div2 = pps.pps_tc_offset_div2;
    p.log2_parallel_merge_level_minus2 = pps.log2_parallel_merge_level_minus2;
    p.curr_pic_order_cnt_val = poc;
    p.ref_pic_list.fill(kNoEntry);
    for (size_t i = 0; i < dpb.size() && i < kMaxDpbEntries; ++i) {
        p.ref_pic_list[i] = static_cast<uint8_t>(dpb[i].surface | (dpb[i].long_term ? 0x80u : 0u));
        p.pic_order_cnt_val_list[i] = dpb[i].poc;
    }
    auto fill_list = [](std::array<uint8_t, 8>& out, const std::vector<size_t>& indices) {
        out.fill(kNoEntry);
        for (size_t i = 0; i < indices.size() && i < out.size(); ++i) out[i] = static_cast<uint8_t>(indices[i]);
    };
    fill_list(p.st_curr_before, before);
    fill_list(p.st_curr_after, after);
    fill_list(p.lt_curr, lt);
    return p;
}

bool surface_free(const BuiltinHevcDecoder& decoder, uint64_t surface) {
    for (const DpbEntry& entry : decoder.dpb) {
        if (entry.surface == surface) return false;
    }
    return decoder.markers[surface].use_count() == 1;
}

Status make_objects(BuiltinHevcDecoder& decoder, const Sps& sps, const Pps& pps) {
    const uint32_t count = uint32_t{sps.max_dec_pic_buffering} + kExtraSurfaces;
    if (decoder.has_objects && decoder.coded_width == sps.pic_width_in_luma_samples &&
        decoder.coded_height == sps.pic_height_in_luma_samples && decoder.surface_count == count) {
        return {};
    }
    DecoderBackend& backend = *decoder.backend;
    if (decoder.has_objects) backend.release_objects();
    decoder.has_objects = false;
    decoder.markers.clear();
    decoder.dpb.clear();
    const DecoderDesc desc{kHevcMainProfile, sps.pic_width_in_luma_samples, sps.pic_height_in_luma_samples};
    auto config = pick_decoder_config(backend, desc);
    if (!config) return fail(std::move(config.error()));
    auto release_on_error = [&](Error error) {
        backend.release_objects();
        return fail(std::move(error));
    };
    if (auto made = backend.create_decoder(desc, *config); !made) {
        return release_on_error(
            hr_error(fmt::format("CreateVideoDecoder (HEVC {}x{})", desc.width, desc.height), made.error()));
    }
    const uint32_t width = align_up(desc.width, kSurfaceAlign);
    const uint32_t height = align_up(desc.height, kSurfaceAlign);
    if (auto made = backend.create_surfaces(width, height, count); !made) {
        return release_on_error(hr_error("CreateTexture2D (decoder surfaces)", made.error()));
    }
    for (uint32_t slice = 0; slice < count; ++slice) {
        if (auto made = backend.create_output_view(slice); !made) {
            return release_on_error(hr_error("CreateVideoDecoderOutputView", made.error()));
        }
    }
    for (uint32_t slice = 0; slice < count; ++slice) decoder.markers.push_back(std::make_shared<const char>('\0'));
    decoder.has_objects = true;
    decoder.coded_width = desc.width;
    decoder.coded_height = desc.height;
    decoder.surface_count = count;
    decoder.next_surface = 0;
    decoder.output_changed = true;
    trace(fmt::format("d3d11va: HEVC decoder {}x{} ({}x{} surfaces x{}, DPB {}, scaling lists {}, WPP {}, tiles {})",
                      desc.width, desc.height, width, height, count, sps.max_dec_pic_buffering,
                      sps.scaling_list_enabled_flag, pps.entropy_coding_sync_enabled_flag, pps.tiles_enabled_flag));
    return {};
}

struct ResolvedRefs {
    std::vector<size_t> before, after, lt;
};

// The work of matching one picture's reference set against the picture buffer.
struct RefClaims {
    std::vector<bool> claimed;
    // Entries made up for short-term references dropped earlier; they copy the newest picture.
    std::vector<size_t> substitutes;
    std::optional<int32_t> missing;
};

void claim_long_term_refs(std::vector<DpbEntry>& dpb, const Sps& sps, const PendingPicture& picture, int32_t poc,
                          RefClaims& claims, ResolvedRefs& refs) {
    const uint32_t max_lsb = uint32_t{1} << sps.log2_max_pic_order_cnt_lsb;
    std::vector<size_t> lt_claimed;
    for (const LongTermRef& ref : picture.long_term) {
        uint32_t wanted = ref.poc_lsb_lt;
        if (ref.delta_poc_msb_present) {
            const uint64_t product = uint64_t{ref.delta_poc_msb_cycle_lt} * max_lsb;
            const uint32_t msb = product > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(product);
            wanted = ref.poc_lsb_lt + (static_cast<uint32_t>(poc) & ~(max_lsb - 1)) - msb;
        }
        std::optional<size_t> found;
        for (size_t i = 0; i < dpb.size() && !found; ++i) {
            const uint32_t entry = static_cast<uint32_t>(dpb[i].poc);
            if (ref.delta_poc_msb_present ? entry == wanted : (entry & (max_lsb - 1)) == wanted) found = i;
        }
        if (found) {
            claims.claimed[*found] = true;
            lt_claimed.push_back(*found);
            if (ref.used_by_curr_pic_lt) refs.lt.push_back(*found);
        } else if (ref.used_by_curr_pic_lt && !claims.missing) {
            claims.missing = static_cast<int32_t>(wanted);
        }
    }
    for (size_t i : lt_claimed) dpb[i].long_term = true;
}

// A reference not in the buffer but among the recent pictures was dropped by the buffer
// earlier; a free surface stands in for it.
Status claim_short_term_refs(BuiltinHevcDecoder& decoder, const std::vector<StRefPic>& list, int32_t poc,
                             RefClaims& claims, std::vector<size_t>& out) {
    auto& dpb = decoder.dpb;
    for (const StRefPic& ref : list) {
        const int32_t wanted = static_cast<int32_t>(static_cast<uint32_t>(poc) + static_cast<uint32_t>(ref.delta_poc));
        std::optional<size_t> found;
        for (size_t i = 0; i < dpb.size() && !found; ++i) {
            if (!dpb[i].long_term && dpb[i].poc == wanted) found = i;
        }
        if (found) {
            claims.claimed[*found] = true;
            if (ref.used_by_curr_pic) out.push_back(*found);
            continue;
        }
        if (!ref.used_by_curr_pic) continue;
        if (std::find(decoder.recent_pocs.begin(), decoder.recent_pocs.end(), wanted) == decoder.recent_pocs.end()) {
            if (!claims.missing) claims.missing = wanted;
            continue;
        }
        std::optional<uint64_t> surface;
        for (uint64_t s = 0; s < decoder.surface_count && !surface; ++s) {
            if (surface_free(decoder, s)) surface = s;
        }
        if (!surface) return fail("no surface for a stand-in reference");
        dpb.push_back(DpbEntry{*surface, wanted, false});
        claims.claimed.push_back(true);
        claims.substitutes.push_back(dpb.size() - 1);
        out.push_back(dpb.size() - 1);
    }
    return {};
}

// Drops the unclaimed entries and renumbers the lists.
void prune_unclaimed(std::vector<DpbEntry>& dpb, RefClaims& claims, ResolvedRefs& refs) {
    std::vector<size_t> renumber(dpb.size(), 0);
    std::vector<DpbEntry> kept;
    for (size_t i = 0; i < dpb.size(); ++i) {
        if (!claims.claimed[i]) continue;
        renumber[i] = kept.size();
        kept.push_back(dpb[i]);
    }
    for (auto* list : {&refs.before, &refs.after, &refs.lt, &claims.substitutes}) {
        for (size_t& index : *list) index = renumber[index];
    }
    dpb = std::move(kept);
}

Status fill_stand_ins(BuiltinHevcDecoder& decoder, const std::vector<size_t>& substitutes, int32_t poc) {
    if (substitutes.empty()) return {};
    auto& dpb = decoder.dpb;
    std::optional<size_t> source;
    for (size_t i = 0; i < dpb.size(); ++i) {
        if (std::find(substitutes.begin(), substitutes.end(), i) != substitutes.end()) continue;
        if (!source || dpb[i].poc >= dpb[*source].poc) source = i;
    }
    // A stand-in with nothing to copy would show whatever its surface held last.
    if (!source) return fail(fmt::format("reference picture (POC {}) is missing", dpb[substitutes.front()].poc));
    for (size_t i : substitutes) {
        decoder.backend->copy_surface(static_cast<uint32_t>(dpb[i].surface),
                                      static_cast<uint32_t>(dpb[*source].surface));
    }
    if (decoder.substitute_total == 0) {
        trace(
            fmt::format("d3d11va: POC {} lists {} reference(s) dropped earlier (encoder quirk at the POC wrap); "
                        "using stand-ins",
                        poc, substitutes.size()));
    }
    decoder.substitute_total += substitutes.size();
    return {};
}

Status check_reference_counts(const ResolvedRefs& refs, size_t dpb_size) {
    // Each current list has eight places; a picture decoded with fewer references than it
    // names would be wrong.
    for (const auto* list : {&refs.before, &refs.after, &refs.lt}) {
        if (list->size() > kMaxCurrRefs) {
            return fail(fmt::format("too many current reference pictures ({} in one list, at most {})", list->size(),
                                    kMaxCurrRefs));
        }
    }
    // RefPicList names only the first 15 entries; an index past them would point nowhere.
    if (dpb_size > kMaxDpbEntries) return fail(std::string(kTooManyReferences));
    return {};
}

// The picture's reference set against the picture buffer: claims, stand-ins, pruning.
Result<ResolvedRefs> resolve_references(BuiltinHevcDecoder& decoder, const Sps& sps, const PendingPicture& picture,
                                        int32_t poc) {
    ResolvedRefs refs;
    RefClaims claims;
    claims.claimed.assign(decoder.dpb.size(), false);
    claim_long_term_refs(decoder.dpb, sps, picture, poc, claims, refs);
    if (auto done = claim_short_term_refs(decoder, picture.st_rps.negative, poc, claims, refs.before); !done)
        return fail(std::move(done.error()));
    if (auto done = claim_short_term_refs(decoder, picture.st_rps.positive, poc, claims, refs.after); !done)
        return fail(std::move(done.error()));
    if (claims.missing) return fail(fmt::format("reference picture (POC {}) is missing", *claims.missing));
    prune_unclaimed(decoder.dpb, claims, refs);
    if (auto filled = fill_stand_ins(decoder, claims.substitutes, poc); !filled) return fail(std::move(filled.error()));
    if (auto counted = check_reference_counts(refs, decoder.dpb.size()); !counted)
        return fail(std::move(counted.error()));
    return refs;
}

}  // namespace

Error hr_error(std::string context, uint32_t hr) {
    return Error(fmt::format("HRESULT 0x{:08X}", hr)).context(std::move(context));
}

std::array<uint8_t, kPicParamsBytes> pic_params_image(const HevcPicParams& p) {
    std::array<uint8_t, kPicParamsBytes> out{};
    std::span<uint8_t> s(out);
    put_le(s, 0, p.pic_width_in_min_cbs, 2);
    put_le(s, 2, p.pic_height_in_min_cbs, 2);
    put_le(s, 4,
           field(p.chroma_format_idc, 0, 2) | flag(p.separate_colour_plane_flag, 2) |
               field(p.bit_depth_luma_minus8, 3, 3) | field(p.bit_depth_chroma_minus8, 6, 3) |
               field(p.log2_max_poc_lsb_minus4, 9, 4),
           2);
    out[6] = p.curr_pic;
    out[7] = p.sps_max_dec_pic_buffering_minus1;
    out[8] = p.log2_min_luma_cb_minus3;
    out[9] = p.log2_diff_max_min_luma_cb;
    out[10] = p.log2_min_tb_minus2;
    out[11] = p.log2_diff_max_min_tb;
    out[12] = p.max_th_depth_inter;
    out[13] = p.max_th_depth_intra;
    out[14] = p.num_short_term_ref_pic_sets;
    out[15] = p.num_long_term_ref_pics_sps;
    out[16] = p.num_ref_idx_l0_default_active_minus1;
    out[17] = p.num_ref_idx_l1_default_active_minus1;
    out[18] = static_cast<uint8_t>(p.init_qp_minus26);
    out[19] = p.num_delta_pocs_of_ref_rps_idx;
    put_le(s, 20, p.num_bits_for_st_rps_in_slice, 2);
    put_le(s, 24, p.coding_param_tool_flags, 4);
    put_le(s, 28, p.coding_setting_picture_property_flags, 4);
    out[32] = static_cast<uint8_t>(p.pps_cb_qp_offset);
    out[33] = static_cast<uint8_t>(p.pps_cr_qp_offset);
    out[34] = p.num_tile_columns_minus1;
    out[35] = p.num_tile_rows_minus1;
    for (size_t i = 0; i < p.column_width_minus1.size(); ++i) put_le(s, 36 + 2 * i, p.column_width_minus1[i], 2);
    for (size_t i = 0; i < p.row_height_minus1.size(); ++i) put_le(s, 74 + 2 * i, p.row_height_minus1[i], 2);
    out[116] = p.diff_cu_qp_delta_depth;
    out[117] = static_cast<uint8_t>(p.pps_beta_offset_div2);
    out[118] = static_cast<uint8_t>(p.pps_tc_offset_div2);
    out[119] = p.log2_parallel_merge_level_minus2;
    put_le(s, 120, static_cast<uint32_t>(p.curr_pic_order_cnt_val), 4);
    for (size_t i = 0; i < 15; ++i) out[124 + i] = p.ref_pic_list[i];
    for (size_t i = 0; i < 15; ++i) put_le(s, 140 + 4 * i, static_cast<uint32_t>(p.pic_order_cnt_val_list[i]), 4);
    for (size_t i = 0; i < 8; ++i) {
        out[200 + i] = p.st_curr_before[i];
        out[208 + i] = p.st_curr_after[i];
        out[216 + i] = p.lt_curr[i];
    }
    put_le(s, 228, p.status_report_feedback_number, 4);
    return out;
}

std::array<uint8_t, kDxvaQmatrixBytes> qmatrix_image(const ScalingLists& lists) {
    std::array<uint8_t, kDxvaQmatrixBytes> out{};
    size_t pos = 0;
    for (size_t m = 0; m < 6; ++m) {
        std::copy_n(lists.lists[0][m].begin(), 16, out.begin() + static_cast<ptrdiff_t>(pos));
        pos += 16;
    }
    for (size_t size_id = 1; size_id <= 2; ++size_id) {
        for (size_t m = 0; m < 6; ++m) {
            std::copy_n(lists.lists[size_id][m].begin(), 64, out.begin() + static_cast<ptrdiff_t>(pos));
            pos += 64;
        }
    }
    for (size_t m : {size_t{0}, size_t{3}}) {
        std::copy_n(lists.lists[3][m].begin(), 64, out.begin() + static_cast<ptrdiff_t>(pos));
        pos += 64;
    }
    for (size_t m = 0; m < 6; ++m) out[pos++] = lists.dc[0][m];
    out[pos++] = lists.dc[1][0];
    out[pos++] = lists.dc[1][3];
    VESKO_ASSERT(pos == kDxvaQmatrixBytes);
    return out;
}

void put_slice_control(std::span<uint8_t, kDxvaSliceBytes> out, uint32_t location, uint32_t bytes) {
    put_le(out, 0, location, 4);
    put_le(out, 4, bytes, 4);
    put_le(out, 8, 0, 2);
}

int32_t picture_order_count(int32_t prev_tid0_poc, uint32_t lsb, uint8_t log2_max_poc_lsb) {
    const uint32_t max = uint32_t{1} << log2_max_poc_lsb;
    const uint32_t prev = static_cast<uint32_t>(prev_tid0_poc);
    const uint32_t prev_lsb = prev & (max - 1);
    const uint32_t prev_msb = prev - prev_lsb;
    uint32_t msb = prev_msb;
    if (lsb < prev_lsb && prev_lsb - lsb >= max / 2) {
        msb = prev_msb + max;
    } else if (lsb > prev_lsb && lsb - prev_lsb > max / 2) {
        msb = prev_msb - max;
    }
    return static_cast<int32_t>(msb + lsb);
}

std::array<uint16_t, 19> tile_columns(const Pps& pps, uint32_t pic_width_in_ctbs) {
    return tile_sizes<19>(pps.tiles_enabled_flag, pps.uniform_spacing_flag, pps.num_tile_columns_minus1,
                          pps.column_width_minus1, pic_width_in_ctbs);
}

std::array<uint16_t, 21> tile_rows(const Pps& pps, uint32_t pic_height_in_ctbs) {
    return tile_sizes<21>(pps.tiles_enabled_flag, pps.uniform_spacing_flag, pps.num_tile_rows_minus1,
                          pps.row_height_minus1, pic_height_in_ctbs);
}

bool hevc_main_supported(DecoderBackend& backend) {
    const uint32_t count = backend.profile_count();
    for (uint32_t i = 0; i < count; ++i) {
        auto profile = backend.profile(i);
        if (!profile || *profile != kHevcMainProfile) continue;
        auto nv12 = backend.check_nv12(kHevcMainProfile);
        return nv12 && *nv12;
    }
    return false;
}

Result<DecoderConfig> pick_decoder_config(DecoderBackend& backend, const DecoderDesc& desc) {
    auto none = [&] {
        return fail(fmt::format("the GPU has no HEVC decoder configuration for {}x{}", desc.width, desc.height));
    };
    auto count = backend.config_count(desc);
    if (!count) return fail(hr_error("GetVideoDecoderConfigCount", count.error()));
    std::optional<DecoderConfig> first;
    for (uint32_t i = 0; i < *count; ++i) {
        auto config = backend.config(desc, i);
        if (!config || !config->raw_bitstream) continue;
        if (config->encryption == kNoEncryption) return *config;
        if (!first) first = *config;
    }
    if (first) return *first;
    return none();
}

Result<BuiltinHevcDecoder> create_builtin_decoder(std::shared_ptr<DecoderBackend> backend, uint32_t width,
                                                  uint32_t height) {
    if (!backend) return fail(hr_error("no D3D11 video device", kHrFail));
    if (!hevc_main_supported(*backend)) return fail("the GPU has no HEVC Main hardware decoder");
    auto config = pick_decoder_config(*backend, DecoderDesc{kHevcMainProfile, width, height});
    if (!config) return fail(std::move(config.error()));
    BuiltinHevcDecoder decoder;
    decoder.backend = std::move(backend);
    return decoder;
}

Result<PendingPicture> parse_slice_header(const BuiltinHevcDecoder& decoder, ByteView nal) {
    auto parse = [&]() -> Result<PendingPicture> {
        PendingPicture p;
        p.nal_unit_type = nal_unit_type(nal);
        const uint8_t tid_plus1 = nuh_temporal_id_plus1(nal);
        p.temporal_id = tid_plus1 == 0 ? 0 : static_cast<uint8_t>(tid_plus1 - 1);
        const Bytes rbsp = unescape_rbsp(nal, kSliceHeaderRbspBytes);
        if (rbsp.empty()) return fail(std::string(kTruncatedHeader));
        BitReader r(rbsp);
#define VESKO_READ(var, expr) \
    auto var = (expr);        \
    if (!var) return fail(std::move(var.error()))
        VESKO_READ(first, r.read_flag());
        if (is_irap(p.nal_unit_type)) {
            VESKO_READ(skipped, r.skip_bits(1));
        }
        VESKO_READ(pps_id, r.read_ue_max(63, "slice_pic_parameter_set_id"));
        p.pps_id = static_cast<uint8_t>(*pps_id);
        p.pps = decoder.pps_table[*pps_id];
        if (!p.pps) return fail(fmt::format("slice refers to a missing PPS {}", *pps_id));
        const uint8_t sps_id = p.pps->pps_seq_parameter_set_id;
        if (sps_id < kMaxSpsCount) p.sps = decoder.sps_table[sps_id];
        if (!p.sps) return fail(fmt::format("PPS refers to a missing SPS {}", sps_id));
        const Sps& sps = *p.sps;
        const Pps& pps = *p.pps;
        VESKO_READ(extra, r.skip_bits(pps.num_extra_slice_header_bits));
        VESKO_READ(slice_type, r.read_ue_max(2, "slice_type"));
        p.slice_type = static_cast<uint8_t>(*slice_type);
        if (pps.output_flag_present_flag) {
            VESKO_READ(output, r.read_flag());
            p.pic_output_flag = *output;
        }
        if (sps.separate_colour_plane_flag) {
            VESKO_READ(plane, r.skip_bits(2));
        }
        if (is_idr(p.nal_unit_type)) return p;
        VESKO_READ(lsb, r.read_bits(sps.log2_max_pic_order_cnt_lsb));
        p.poc_lsb = *lsb;
        VESKO_READ(sps_set, r.read_flag());
        const auto& sets = sps.short_term_ref_pic_sets;
        if (*sps_set) {
            if (sets.empty()) return fail("slice uses an SPS reference picture set but the SPS has none");
            VESKO_READ(idx, r.read_bits(ceil_log2(sets.size())));
            if (*idx >= sets.size()) return fail("bad short_term_ref_pic_set_idx");
            p.st_rps.negative = sets[*idx].negative;
            p.st_rps.positive = sets[*idx].positive;
        } else {
            const uint64_t start = r.position();
            VESKO_READ(set, parse_st_ref_pic_set(r, static_cast<uint32_t>(sets.size()), sets, true));
            p.st_rps = std::move(*set);
            p.num_delta_pocs = static_cast<uint8_t>(p.st_rps.num_delta_pocs());
            p.st_rps_bits = static_cast<uint16_t>(r.position() - start);
        }
        if (sps.long_term_ref_pics_present_flag) {
            const auto& candidates = sps.long_term_ref_pics_sps;
            uint32_t num_sps = 0;
            if (!candidates.empty()) {
                VESKO_READ(n, r.read_ue_max(static_cast<uint32_t>(candidates.size()), "num_long_term_sps"));
                num_sps = *n;
            }
            VESKO_READ(num_pics, r.read_ue_max(32, "num_long_term_pics"));
            for (uint32_t i = 0; i < num_sps + *num_pics; ++i) {
                LongTermRef ref;
                if (i < num_sps) {
                    VESKO_READ(idx, r.read_bits(ceil_log2(candidates.size())));
                    if (*idx >= candidates.size()) return fail("bad lt_idx_sps");
                    ref.poc_lsb_lt = candidates[*idx].lt_ref_pic_poc_lsb_sps;
                    ref.used_by_curr_pic_lt = candidates[*idx].used_by_curr_pic_lt_sps_flag;
                } else {
                    VESKO_READ(poc_lsb, r.read_bits(sps.log2_max_pic_order_cnt_lsb));
                    VESKO_READ(used, r.read_flag());
                    ref.poc_lsb_lt = *poc_lsb;
                    ref.used_by_curr_pic_lt = *used;
                }
                VESKO_READ(msb_present, r.read_flag());
                ref.delta_poc_msb_present = *msb_present;
                uint32_t cycle = 0;
                if (*msb_present) {
                    VESKO_READ(value, r.read_ue());
                    cycle = *value;
                }
                if (i != 0 && i != num_sps) {
                    const uint64_t sum = uint64_t{cycle} + p.long_term.back().delta_poc_msb_cycle_lt;
                    cycle = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
                }
                ref.delta_poc_msb_cycle_lt = cycle;
                p.long_term.push_back(ref);
            }
        }
#undef VESKO_READ
        return p;
    };
    auto header = parse();
    if (!header) return fail(std::move(header.error()).context("slice header"));
    return header;
}

namespace {

Status check_picture_format(BuiltinHevcDecoder& decoder, const PendingPicture& picture) {
    if (!picture.pps) return fail(fmt::format("slice refers to a missing PPS {}", picture.pps_id));
    if (!picture.sps) return fail(fmt::format("PPS refers to a missing SPS {}", picture.pps->pps_seq_parameter_set_id));
    const Sps& sps = *picture.sps;
    if (sps.chroma_format_idc != 1 || sps.bit_depth_luma != 8 || sps.bit_depth_chroma != 8) {
        return fail(fmt::format("unsupported HEVC format (chroma_format_idc {}, {}-bit): only Main 8-bit 4:2:0",
                                sps.chroma_format_idc, sps.bit_depth_luma));
    }
    if (sps.sps_max_num_reorder_pics > 0 && !decoder.reorder_warned) {
        trace("d3d11va: the stream reorders frames; pictures are shown in decode order");
        decoder.reorder_warned = true;
    }
    return {};
}

// Random access and the picture order count: the picture's POC, or none for a leading
// picture that is skipped because decoding started at the keyframe it leads.
Result<std::optional<int32_t>> order_picture(BuiltinHevcDecoder& decoder, const Sps& sps,
                                             const PendingPicture& picture) {
    const uint8_t type = picture.nal_unit_type;
    if (is_irap(type)) {
        decoder.no_rasl_output_flag = type <= kNalIdrNLp || !decoder.started || decoder.after_end_of_sequence;
        decoder.started = true;
        decoder.after_end_of_sequence = false;
    } else if (!decoder.started) {
        return fail(std::string(kWaitingForKeyframe));
    }
    if (is_rasl(type) && decoder.no_rasl_output_flag) return std::optional<int32_t>{};
    const bool fresh_start = is_irap(type) && decoder.no_rasl_output_flag;
    const int32_t poc =
        fresh_start ? static_cast<int32_t>(picture.poc_lsb)
                    : picture_order_count(decoder.prev_tid0_poc, picture.poc_lsb, sps.log2_max_pic_order_cnt_lsb);
    const bool sub_layer_non_reference = type < 15 && type % 2 == 0;
    if (picture.temporal_id == 0 && !(type >= 6 && type <= 9) && !sub_layer_non_reference) decoder.prev_tid0_poc = poc;
    if (fresh_start) {
        decoder.dpb.clear();
        decoder.recent_pocs.clear();
    }
    return std::optional(poc);
}

Result<uint64_t> pick_free_surface(BuiltinHevcDecoder& decoder) {
    std::optional<uint64_t> surface;
    for (uint64_t k = 0; k < decoder.surface_count && !surface; ++k) {
        const uint64_t candidate = (decoder.next_surface + k) % decoder.surface_count;
        if (surface_free(decoder, candidate)) surface = candidate;
    }
    if (!surface) {
        return fail(fmt::format("no free decoder surface ({} surfaces, {} references)", decoder.surface_count,
                                decoder.dpb.size()));
    }
    decoder.next_surface = (*surface + 1) % decoder.surface_count;
    return *surface;
}

// The picture parameters and, with scaling lists, the quantisation matrix, as the
// hardware reads them.
struct PictureImages {
    std::array<uint8_t, kPicParamsBytes> params;
    std::optional<std::array<uint8_t, kDxvaQmatrixBytes>> matrix;
};

PictureImages picture_images(BuiltinHevcDecoder& decoder, const PendingPicture& picture, int32_t poc, uint64_t surface,
                             const ResolvedRefs& refs) {
    const Sps& sps = *picture.sps;
    const Pps& pps = *picture.pps;
    HevcPicParams params = fill_pic_params(sps, pps, picture, poc, static_cast<uint32_t>(surface), decoder.dpb,
                                           refs.before, refs.after, refs.lt);
    decoder.status_report_number = decoder.status_report_number == 0xFFFFFFFFu ? 1 : decoder.status_report_number + 1;
    params.status_report_feedback_number = decoder.status_report_number;
    PictureImages out{pic_params_image(params), std::nullopt};
    if (sps.scaling_list_enabled_flag) {
        const ScalingLists& lists = pps.pps_scaling_list_data_present_flag   ? pps.scaling_lists
                                    : sps.sps_scaling_list_data_present_flag ? sps.scaling_lists
                                                                             : ScalingLists::initial();
        out.matrix = qmatrix_image(lists);
    }
    return out;
}

Status write_and_submit_buffers(DecoderBackend& backend, const PictureImages& images, const PendingPicture& picture) {
    std::vector<DecoderBufferDesc> descs;
    auto params_desc = write_decoder_buffer(backend, DecoderBufferType::PictureParameters, images.params);
    if (!params_desc) return fail(std::move(params_desc.error()));
    descs.push_back(*params_desc);
    if (images.matrix) {
        auto matrix_desc = write_decoder_buffer(backend, DecoderBufferType::InverseQuantizationMatrix, *images.matrix);
        if (!matrix_desc) return fail(std::move(matrix_desc.error()));
        descs.push_back(*matrix_desc);
    }
    Bytes slice_control;
    auto bitstream = write_bitstream(backend, picture.slices, slice_control);
    if (!bitstream) return fail(std::move(bitstream.error()));
    descs.push_back(*bitstream);
    auto control = write_decoder_buffer(backend, DecoderBufferType::SliceControl, slice_control);
    if (!control) return fail(std::move(control.error()));
    descs.push_back(*control);
    if (auto submitted = backend.submit(descs); !submitted) {
        return fail(hr_error("SubmitDecoderBuffers", submitted.error()));
    }
    return {};
}

// One begin/end frame around the buffers; the frame is ended even when a buffer failed.
Status submit_picture(DecoderBackend& backend, const PictureImages& images, const PendingPicture& picture,
                      uint64_t surface) {
    if (auto begun = bounded_begin_frame(backend, static_cast<uint32_t>(surface)); !begun) {
        return fail(std::move(begun.error()));
    }
    Status result = write_and_submit_buffers(backend, images, picture);
    auto ended = backend.end_frame();
    if (!result) return fail(std::move(result.error()));
    if (!ended) return fail(hr_error("DecoderEndFrame", ended.error()));
    return {};
}

Status keep_as_reference(BuiltinHevcDecoder& decoder, uint64_t surface, int32_t poc) {
    if (decoder.dpb.size() >= kMaxDpbEntries) return fail(std::string(kTooManyReferences));
    decoder.dpb.push_back(DpbEntry{surface, poc, false});
    decoder.recent_pocs.push_back(poc);
    if (decoder.recent_pocs.size() > kRecentPocs) decoder.recent_pocs.pop_front();
    return {};
}

}  // namespace

Result<std::optional<BuiltinPicture>> decode_picture(BuiltinHevcDecoder& decoder, const PendingPicture& picture) {
    if (auto checked = check_picture_format(decoder, picture); !checked) return fail(std::move(checked.error()));
    const Sps& sps = *picture.sps;
    if (auto made = make_objects(decoder, sps, *picture.pps); !made) return fail(std::move(made.error()));
    auto ordered = order_picture(decoder, sps, picture);
    if (!ordered) return fail(std::move(ordered.error()));
    if (!*ordered) return std::optional<BuiltinPicture>{};
    const int32_t poc = **ordered;

    ResolvedRefs refs;
    if (!is_idr(picture.nal_unit_type)) {
        auto resolved = resolve_references(decoder, sps, picture, poc);
        if (!resolved) return fail(std::move(resolved.error()));
        refs = std::move(*resolved);
    }
    auto surface = pick_free_surface(decoder);
    if (!surface) return fail(std::move(surface.error()));
    const PictureImages images = picture_images(decoder, picture, poc, *surface, refs);
    if (auto submitted = submit_picture(*decoder.backend, images, picture, *surface); !submitted) {
        return fail(std::move(submitted.error()));
    }
    if (auto kept = keep_as_reference(decoder, *surface, poc); !kept) return fail(std::move(kept.error()));
    if (!picture.pic_output_flag) return std::optional<BuiltinPicture>{};
    return std::optional(BuiltinPicture{decoder.markers[*surface], static_cast<uint32_t>(*surface)});
}

Result<std::optional<BuiltinPicture>> decode_builtin_access_unit(BuiltinHevcDecoder& decoder, ByteView access_unit) {
    std::optional<PendingPicture> pending;
    std::optional<BuiltinPicture> out;
    auto finish_pending = [&]() -> Status {
        if (!pending) return {};
        auto decoded = decode_picture(decoder, *pending);
        pending.reset();
        if (!decoded) return fail(std::move(decoded.error()));
        if (*decoded) out = std::move(**decoded);
        return {};
    };
    for (ByteView nal : split_annexb(access_unit)) {
        // Units of other layers belong to extensions a single-layer decoder does not decode;
        // taking them would replace the base layer's sets and mix in foreign slices.
        const uint32_t layer_id = ((nal[0] & 1u) << 5) | (nal[1] >> 3);
        if (layer_id != 0) continue;
        const uint8_t type = nal_unit_type(nal);
        if (is_slice(type)) {
            if (nal.size() < 3) continue;
            if ((nal[2] & 0x80) == 0) {
                if (!pending) return fail("slice segment without the start of its picture");
                pending->slices.push_back(nal);
                continue;
            }
            if (auto done = finish_pending(); !done) return fail(std::move(done.error()));
            auto header = parse_slice_header(decoder, nal);
            if (!header) return fail(std::move(header.error()));
            pending = std::move(*header);
            pending->slices.push_back(nal);
        } else if (type == kNalSps) {
            auto sps = parse_sps(nal);
            if (!sps) return fail(std::move(sps.error()).context("SPS"));
            const uint8_t id = sps->sps_seq_parameter_set_id;
            if (id >= kMaxSpsCount) return fail(Error("sps_seq_parameter_set_id out of range").context("SPS"));
            decoder.sps_table[id] = std::make_shared<const Sps>(std::move(*sps));
        } else if (type == kNalPps) {
            auto pps = parse_pps(nal);
            if (!pps) return fail(std::move(pps.error()).context("PPS"));
            const uint8_t id = pps->pps_pic_parameter_set_id;
            if (id >= kMaxPpsCount) return fail(Error("pps_pic_parameter_set_id out of range").context("PPS"));
            decoder.pps_table[id] = std::make_shared<const Pps>(std::move(*pps));
        } else if (type == kNalEos) {
            if (auto done = finish_pending(); !done) return fail(std::move(done.error()));
            decoder.after_end_of_sequence = true;
        }
    }
    if (auto done = finish_pending(); !done) return fail(std::move(done.error()));
    return out;
}

void flush_builtin_decoder(BuiltinHevcDecoder& decoder) {
    decoder.dpb.clear();
    decoder.recent_pocs.clear();
    decoder.prev_tid0_poc = 0;
    decoder.started = false;
    decoder.after_end_of_sequence = false;
    decoder.no_rasl_output_flag = false;
}

}  // namespace vesko
