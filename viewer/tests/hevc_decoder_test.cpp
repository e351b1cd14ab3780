// The built-in HEVC decoder over the recording backend, on real x265 streams: what it hands
// the adapter re-decodes to the source's pictures, and its reference, surface, buffer and
// random-access rules hold on the edges.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "core/log/logs.h"
#include "platform/fake/fake_decode_hardware.h"
#include "platform/fake/fake_decoder_backend.h"
#include "viewer/decode/hevc_decoder.h"
#include "viewer/decode/hevc_probe.h"
#include "viewer/decode/video_decoder.h"
#include "viewer/tests/support/hevc_harness.h"
#include "viewer/tests/support/hevc_oracles.h"
#include "viewer/tests/support/x265_stream.h"

using namespace vesko;
using vesko::testing::decode_with_libavcodec;
using vesko::testing::encode;
using vesko::testing::HevcHarness;
using vesko::testing::le16;
using vesko::testing::le32;
using vesko::testing::StreamSpec;
using vesko::testing::trace_headers;
using vesko::testing::traced_values;

namespace {

// The NV12 pictures (cropped to the coded size) libavcodec makes of the stream.
std::vector<Bytes> reference_pictures(const std::vector<Bytes>& units) {
    std::vector<Bytes> out;
    decode_with_libavcodec(
        units,
        [&](const AVFrame& f) {
            Bytes nv12;
            for (int y = 0; y < f.height; ++y)
                nv12.insert(nv12.end(), f.data[0] + y * f.linesize[0], f.data[0] + y * f.linesize[0] + f.width);
            for (int y = 0; y < f.height / 2; ++y) {
                for (int x = 0; x < f.width / 2; ++x) {
                    nv12.push_back(f.data[1][y * f.linesize[1] + x]);
                    nv12.push_back(f.data[2][y * f.linesize[2] + x]);
                }
            }
            out.push_back(std::move(nv12));
        },
        true);
    return out;
}

Bytes picture_bytes(FakeDecoderBackend& fake, uint32_t surface, uint32_t width, uint32_t height) {
    auto planes = fake.surface_planes(surface);
    Bytes out;
    if (!planes) return out;
    for (uint32_t y = 0; y < height; ++y)
        out.insert(out.end(), planes->luma + y * planes->pitch, planes->luma + y * planes->pitch + width);
    for (uint32_t y = 0; y < height / 2; ++y) {
        out.insert(out.end(), planes->chroma + y * planes->pitch, planes->chroma + y * planes->pitch + width);
    }
    return out;
}

// A slice NAL unit of `size` bytes that split_annexb keeps whole.
Bytes fake_slice(size_t size) {
    Bytes nal(size, 0x5A);
    nal[0] = 0x02;  // TRAIL_R
    nal[1] = 0x01;
    nal[2] = 0x80;
    return nal;
}

}  // namespace

TEST(HevcDecoder, StreamsReDecodeToTheSourcePictures) {
    struct Case {
        const char* what;
        StreamSpec shape;
    } cases[] = {
        {"one slice", {320, 192, 8, AV_PIX_FMT_YUV420P, "keyint=4"}},
        {"several slices", {320, 256, 6, AV_PIX_FMT_YUV420P, "slices=3"}},
        {"scaling lists, 4-bit POC lsb", {256, 128, 24, AV_PIX_FMT_YUV420P, "scaling-list=default:keyint=50"}},
        {"two references", {256, 128, 8, AV_PIX_FMT_YUV420P, "ref=2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto units = encode(c.shape);
        ASSERT_FALSE(units.empty());
        const auto expected = reference_pictures(units);
        ASSERT_EQ(expected.size(), units.size());
        HevcHarness h;
        h.fake->make_pictures(true);
        for (size_t n = 0; n < units.size(); ++n) {
            auto out = h.decode(units[n]);
            ASSERT_TRUE(out.has_value()) << n << ": " << fmt::format("{:#}", out.error());
            ASSERT_TRUE(out->has_value()) << n;
            EXPECT_EQ(picture_bytes(*h.fake, (*out)->surface, static_cast<uint32_t>(c.shape.width),
                                    static_cast<uint32_t>(c.shape.height)),
                      expected[n])
                << "picture " << n;
        }
        EXPECT_EQ(h.fake->pictures_made(), static_cast<int>(units.size()));
        EXPECT_EQ(h.fake->violations(), std::vector<std::string>{});
        for (const auto& frame : h.fake->frames()) EXPECT_TRUE(frame.ended);
    }
}

TEST(HevcDecoder, SurfacesFollowTheSequenceSize) {
    const auto units = encode({1920, 1080, 2, AV_PIX_FMT_YUV420P, "ref=4"});
    ASSERT_FALSE(units.empty());
    HevcHarness h;
    ASSERT_TRUE(h.decode(units[0]).has_value());
    const auto& sps = *h.decoder.sps_table[0];
    EXPECT_EQ(h.fake->surface_width(), 1920u);
    EXPECT_EQ(h.fake->surface_height(), 1152u);
    EXPECT_EQ(h.fake->surface_count(), sps.max_dec_pic_buffering + 4u);
    EXPECT_TRUE(h.decoder.output_changed);
    h.decoder.output_changed = false;
    ASSERT_TRUE(h.decode(units[1]).has_value());
    EXPECT_EQ(h.fake->objects_made(), 1) << "the same SPS again rebuilds nothing";
    EXPECT_FALSE(h.decoder.output_changed);

    const auto small = encode({320, 192, 1, AV_PIX_FMT_YUV420P, ""});
    ASSERT_TRUE(h.decode(small[0]).has_value());
    EXPECT_EQ(h.fake->objects_made(), 2);
    EXPECT_EQ(h.fake->surface_width(), 384u);
    EXPECT_EQ(h.fake->surface_height(), 256u);
    EXPECT_TRUE(h.decoder.output_changed);
    EXPECT_EQ(h.decoder.dpb.size(), 1u);
}

TEST(HevcDecoder, FormatsOtherThanMain8BitFail) {
    struct Case {
        AVPixelFormat format;
        const char* error;
    } cases[] = {
        {AV_PIX_FMT_YUV420P10LE, "unsupported HEVC format (chroma_format_idc 1, 10-bit): only Main 8-bit 4:2:0"},
        {AV_PIX_FMT_YUV444P, "unsupported HEVC format (chroma_format_idc 3, 8-bit): only Main 8-bit 4:2:0"},
    };
    for (const Case& c : cases) {
        const auto units = encode({256, 128, 2, c.format, ""});
        if (units.empty()) GTEST_SKIP() << "libx265 without this format";
        HevcHarness h;
        for (const Bytes& unit : units) {
            auto out = h.decode(unit);
            ASSERT_FALSE(out.has_value());
            EXPECT_EQ(fmt::format("{:#}", out.error()), c.error);
        }
        EXPECT_EQ(h.fake->objects_made(), 0);
    }
}

TEST(HevcDecoder, PictureOrderCountWrapsWithoutOverflow) {
    EXPECT_EQ(picture_order_count(250, 4, 8), 260);
    EXPECT_EQ(picture_order_count(260, 250, 8), 250);
    EXPECT_EQ(picture_order_count(0, 3, 4), 3);
    EXPECT_EQ(picture_order_count(14, 1, 4), 17);
    EXPECT_EQ(picture_order_count(17, 15, 4), 15);
    // At the ends of 32 bits the sums wrap instead of overflowing.
    EXPECT_EQ(picture_order_count(INT32_MAX, 0, 16), INT32_MIN);
    EXPECT_EQ(picture_order_count(INT32_MIN, 0xFFFF, 16), static_cast<int32_t>(0x7FFFFFFFu));
}

TEST(HevcDecoder, TileColumnsDeriveTheLast) {
    Pps pps;
    pps.tiles_enabled_flag = true;
    pps.uniform_spacing_flag = false;
    pps.num_tile_columns_minus1 = 2;
    pps.column_width_minus1 = {9, 9};
    const auto columns = tile_columns(pps, 30);
    EXPECT_EQ(columns[0], 9);
    EXPECT_EQ(columns[1], 9);
    EXPECT_EQ(columns[2], 9);
    EXPECT_EQ(columns[3], 0);
    pps.column_width_minus1 = {20, 20};
    EXPECT_EQ(tile_columns(pps, 30)[2], 0) << "never below 0";
    pps.uniform_spacing_flag = true;
    EXPECT_EQ(tile_columns(pps, 30)[0], 0);
}

TEST(HevcDecoder, PictureParametersImage) {
    const auto units = encode({320, 192, 2, AV_PIX_FMT_YUV420P, "scaling-list=default"});
    ASSERT_FALSE(units.empty());
    HevcHarness h;
    ASSERT_TRUE(h.decode(units[0]).has_value());
    ASSERT_TRUE(h.decode(units[1]).has_value());
    const Sps& sps = *h.decoder.sps_table[0];
    const Pps& pps = *h.decoder.pps_table[0];
    ASSERT_EQ(h.fake->frames().size(), 2u);
    for (size_t n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        const auto& frame = h.fake->frames()[n];
        const Bytes& pp = frame.buffers.at(DecoderBufferType::PictureParameters);
        ASSERT_EQ(pp.size(), kPicParamsBytes);
        EXPECT_EQ(le16(pp, 0), 320u >> sps.log2_min_luma_coding_block_size);
        EXPECT_EQ(le16(pp, 2), 192u >> sps.log2_min_luma_coding_block_size);
        EXPECT_EQ(le16(pp, 4), 1u | uint32_t{sps.log2_max_pic_order_cnt_lsb - 4u} << 9);
        EXPECT_EQ(pp[6], frame.surface);
        EXPECT_EQ(pp[7], sps.max_dec_pic_buffering - 1);
        EXPECT_EQ(pp[8], sps.log2_min_luma_coding_block_size - 3);
        EXPECT_EQ(pp[9], sps.log2_diff_max_min_luma_coding_block_size);
        EXPECT_EQ(pp[14], sps.short_term_ref_pic_sets.size());
        EXPECT_EQ(static_cast<int8_t>(pp[18]), pps.init_qp_minus26);
        EXPECT_EQ(le32(pp, 24) & 1u, 1u) << "scaling lists";
        EXPECT_EQ((le32(pp, 24) >> 2) & 1u, sps.sample_adaptive_offset_enabled_flag);
        EXPECT_EQ((le32(pp, 28) >> 16) & 7u, n == 0 ? 7u : 0u) << "IRAP, IDR, intra";
        EXPECT_EQ((le32(pp, 28) >> 8) & 1u, pps.entropy_coding_sync_enabled_flag);
        EXPECT_EQ(static_cast<int32_t>(le32(pp, 120)), static_cast<int32_t>(n));
        EXPECT_EQ(le32(pp, 228), n + 1) << "status report number";
        if (n == 0) {
            EXPECT_EQ(pp[124], 0xFF);
            EXPECT_EQ(pp[200], 0xFF);
        } else {
            EXPECT_EQ(pp[124], h.fake->frames()[0].surface) << "the IDR picture is RefPicList[0]";
            EXPECT_EQ(le32(pp, 140), 0u);
            EXPECT_EQ(pp[125], 0xFF);
            EXPECT_EQ(pp[200], 0) << "StCurrBefore names it";
            EXPECT_EQ(pp[201], 0xFF);
        }
        const Bytes& qm = frame.buffers.at(DecoderBufferType::InverseQuantizationMatrix);
        ASSERT_EQ(qm.size(), kDxvaQmatrixBytes);
        EXPECT_EQ(qm[0], 16);
        EXPECT_EQ(qm[96], kDefaultScalingListIntra[0]);
        EXPECT_EQ(qm[96 + 3 * 64 + 5], kDefaultScalingListInter[5]);
        EXPECT_EQ(qm[998], 16);
        ASSERT_EQ(frame.submitted.size(), 4u);
        EXPECT_EQ(frame.submitted[0].type, DecoderBufferType::PictureParameters);
        EXPECT_EQ(frame.submitted[1].type, DecoderBufferType::InverseQuantizationMatrix);
        EXPECT_EQ(frame.submitted[2].type, DecoderBufferType::Bitstream);
        EXPECT_EQ(frame.submitted[3].type, DecoderBufferType::SliceControl);
        EXPECT_EQ(frame.submitted[3].data_size, kDxvaSliceBytes);
    }
}

TEST(HevcDecoder, ByteImagesFieldByField) {
    // Every field its own value, so a field at the wrong place or width shows.
    HevcPicParams p;
    p.pic_width_in_min_cbs = 0x0102;
    p.pic_height_in_min_cbs = 0x0304;
    p.chroma_format_idc = 1;
    p.separate_colour_plane_flag = true;
    p.bit_depth_luma_minus8 = 5;
    p.bit_depth_chroma_minus8 = 3;
    p.log2_max_poc_lsb_minus4 = 9;
    p.curr_pic = 7;
    p.sps_max_dec_pic_buffering_minus1 = 8;
    p.log2_min_luma_cb_minus3 = 9;
    p.log2_diff_max_min_luma_cb = 10;
    p.log2_min_tb_minus2 = 11;
    p.log2_diff_max_min_tb = 12;
    p.max_th_depth_inter = 13;
    p.max_th_depth_intra = 14;
    p.num_short_term_ref_pic_sets = 15;
    p.num_long_term_ref_pics_sps = 16;
    p.num_ref_idx_l0_default_active_minus1 = 17;
    p.num_ref_idx_l1_default_active_minus1 = 18;
    p.init_qp_minus26 = -19;
    p.num_delta_pocs_of_ref_rps_idx = 20;
    p.num_bits_for_st_rps_in_slice = 0x1516;
    p.coding_param_tool_flags = 0x0A0B0C0D;
    p.coding_setting_picture_property_flags = 0x01020304;
    p.pps_cb_qp_offset = -5;
    p.pps_cr_qp_offset = 6;
    p.num_tile_columns_minus1 = 18;
    p.num_tile_rows_minus1 = 20;
    for (size_t i = 0; i < p.column_width_minus1.size(); ++i)
        p.column_width_minus1[i] = static_cast<uint16_t>(0x100 + i);
    for (size_t i = 0; i < p.row_height_minus1.size(); ++i) p.row_height_minus1[i] = static_cast<uint16_t>(0x200 + i);
    p.diff_cu_qp_delta_depth = 21;
    p.pps_beta_offset_div2 = -6;
    p.pps_tc_offset_div2 = 5;
    p.log2_parallel_merge_level_minus2 = 22;
    p.curr_pic_order_cnt_val = -2;
    for (size_t i = 0; i < 15; ++i) {
        p.ref_pic_list[i] = static_cast<uint8_t>(0x80 | i);
        p.pic_order_cnt_val_list[i] = static_cast<int32_t>(1000 * i) - 3;
    }
    for (size_t i = 0; i < 8; ++i) {
        p.st_curr_before[i] = static_cast<uint8_t>(0x30 + i);
        p.st_curr_after[i] = static_cast<uint8_t>(0x40 + i);
        p.lt_curr[i] = static_cast<uint8_t>(0x50 + i);
    }
    p.status_report_feedback_number = 0xCAFEF00D;
    const auto image = pic_params_image(p);
    const Bytes pp(image.begin(), image.end());
    // DXVA_PicParams_HEVC: offset, width in bytes, value (little-endian).
    struct Field {
        size_t offset, bytes;
        uint64_t value;
    };
    std::vector<Field> fields = {
        {0, 2, 0x0102},
        {2, 2, 0x0304},
        // chroma_format_idc:2, separate_colour_plane_flag:1, bit depths 3 + 3, POC LSBs:4, three zero bits
        {4, 2, 1u | 1u << 2 | 5u << 3 | 3u << 6 | 9u << 9},
        {6, 1, 7},
        {7, 1, 8},
        {8, 1, 9},
        {9, 1, 10},
        {10, 1, 11},
        {11, 1, 12},
        {12, 1, 13},
        {13, 1, 14},
        {14, 1, 15},
        {15, 1, 16},
        {16, 1, 17},
        {17, 1, 18},
        {18, 1, static_cast<uint8_t>(-19)},
        {19, 1, 20},
        {20, 2, 0x1516},
        {22, 2, 0},
        {24, 4, 0x0A0B0C0D},
        {28, 4, 0x01020304},
        {32, 1, static_cast<uint8_t>(-5)},
        {33, 1, 6},
        {34, 1, 18},
        {35, 1, 20},
        {116, 1, 21},
        {117, 1, static_cast<uint8_t>(-6)},
        {118, 1, 5},
        {119, 1, 22},
        {120, 4, 0xFFFFFFFE},
        {139, 1, 0},
        {224, 4, 0},
        {228, 4, 0xCAFEF00D},
    };
    for (size_t i = 0; i < 19; ++i) fields.push_back({36 + 2 * i, 2, 0x100 + i});
    for (size_t i = 0; i < 21; ++i) fields.push_back({74 + 2 * i, 2, 0x200 + i});
    for (size_t i = 0; i < 15; ++i) {
        fields.push_back({124 + i, 1, 0x80 | i});
        fields.push_back({140 + 4 * i, 4, static_cast<uint32_t>(static_cast<int32_t>(1000 * i) - 3)});
    }
    for (size_t i = 0; i < 8; ++i) {
        fields.push_back({200 + i, 1, 0x30 + i});
        fields.push_back({208 + i, 1, 0x40 + i});
        fields.push_back({216 + i, 1, 0x50 + i});
    }
    size_t covered = 0;
    for (const Field& f : fields) {
        uint64_t value = 0;
        for (size_t b = 0; b < f.bytes; ++b) value |= uint64_t{pp[f.offset + b]} << (8 * b);
        EXPECT_EQ(value, f.value) << "at byte " << f.offset;
        covered += f.bytes;
    }
    EXPECT_EQ(covered, kPicParamsBytes) << "every byte of the image is some field's";

    // DXVA_Qmatrix_HEVC: sizeId 0 (6 x 16), 1 and 2 (6 x 64 each), 3 (matrixId 0 and 3), then
    // the DC values of sizeId 2 (6) and 3 (2), all in coded order.
    ScalingLists lists = ScalingLists::initial();
    for (size_t size_id = 0; size_id < 4; ++size_id) {
        for (size_t m = 0; m < 6; ++m) {
            for (size_t i = 0; i < 64; ++i)
                lists.lists[size_id][m][i] = static_cast<uint8_t>(size_id * 64 + m * 10 + i);
        }
    }
    for (size_t m = 0; m < 6; ++m) {
        lists.dc[0][m] = static_cast<uint8_t>(200 + m);
        lists.dc[1][m] = static_cast<uint8_t>(210 + m);
    }
    const auto qm = qmatrix_image(lists);
    for (size_t m = 0; m < 6; ++m) {
        for (size_t i = 0; i < 16; ++i) EXPECT_EQ(qm[16 * m + i], lists.lists[0][m][i]) << m << " " << i;
        for (size_t i = 0; i < 64; ++i) {
            EXPECT_EQ(qm[96 + 64 * m + i], lists.lists[1][m][i]);
            EXPECT_EQ(qm[480 + 64 * m + i], lists.lists[2][m][i]);
        }
        EXPECT_EQ(qm[992 + m], 200 + m);
    }
    for (size_t i = 0; i < 64; ++i) {
        EXPECT_EQ(qm[864 + i], lists.lists[3][0][i]);
        EXPECT_EQ(qm[928 + i], lists.lists[3][3][i]);
    }
    EXPECT_EQ(qm[998], 210);
    EXPECT_EQ(qm[999], 213);

    // DXVA_Slice_HEVC_Short: BSNALunitDataLocation, SliceBytesInBuffer, wBadSliceChopping 0.
    std::array<uint8_t, kDxvaSliceBytes> slice{};
    slice.fill(0xEE);
    put_slice_control(slice, 0x01020304, 0x0A0B0C0D);
    EXPECT_EQ(Bytes(slice.begin(), slice.end()), (Bytes{4, 3, 2, 1, 0x0D, 0x0C, 0x0B, 0x0A, 0, 0}));
}

// Decoder state ready for hand-made pictures on the sets of a real stream.
struct Primed : HevcHarness {
    std::vector<Bytes> units = encode({320, 192, 3, AV_PIX_FMT_YUV420P, ""});
    std::shared_ptr<const Sps> sps;
    std::shared_ptr<const Pps> pps;
    std::vector<Bytes> slices;

    Primed() {
        EXPECT_FALSE(units.empty());
        if (units.empty()) return;
        EXPECT_TRUE(decode(units[0]).has_value());
        sps = decoder.sps_table[0];
        pps = decoder.pps_table[0];
    }
    PendingPicture picture(uint8_t type, uint32_t lsb, std::vector<StRefPic> negative = {}) {
        PendingPicture p;
        p.nal_unit_type = type;
        p.poc_lsb = lsb;
        p.st_rps.negative = std::move(negative);
        p.sps = sps;
        p.pps = pps;
        slices.push_back(fake_slice(50));
        p.slices.push_back(slices.back());
        return p;
    }
    std::shared_ptr<const Sps> with_dpb(uint8_t pictures) {
        auto copy = std::make_shared<Sps>(*sps);
        copy->max_dec_pic_buffering = pictures;
        copy->log2_max_pic_order_cnt_lsb = 8;
        return copy;
    }
};

TEST(HevcDecoder, BitstreamLayout) {
    Primed h;
    PendingPicture p = h.picture(1, 1, {{-1, true}});
    Bytes a = fake_slice(1000), b = fake_slice(2000), c = fake_slice(500);
    b[2] = 0;
    c[2] = 0;
    p.slices = {a, b, c};
    ASSERT_TRUE(decode_picture(h.decoder, p).has_value());
    const auto& frame = h.fake->frames().back();
    const Bytes& control = frame.buffers.at(DecoderBufferType::SliceControl);
    const uint32_t offsets[] = {0, 1003, 3006}, sizes[] = {1003, 2003, 578};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(le32(control, i * 10), offsets[i]);
        EXPECT_EQ(le32(control, i * 10 + 4), sizes[i]);
        EXPECT_EQ(le16(control, i * 10 + 8), 0u);
    }
    ASSERT_EQ(frame.submitted.size(), 3u);
    EXPECT_EQ(frame.submitted[1].type, DecoderBufferType::Bitstream);
    EXPECT_EQ(frame.submitted[1].data_size, 3584u);
    EXPECT_EQ(frame.submitted[2].data_size, 30u);
    const Bytes& bits = frame.buffers.at(DecoderBufferType::Bitstream);
    EXPECT_EQ(Bytes(bits.begin() + 1003, bits.begin() + 1006), (Bytes{0, 0, 1}));
    EXPECT_EQ(Bytes(bits.begin() + 1006, bits.begin() + 3006), b);
    EXPECT_EQ(bits[3583], 0);
}

TEST(HevcDecoder, BeginFrameBusyIsBounded) {
    for (int busy : {200, 201}) {
        Primed h;
        h.fake->script("begin_frame", busy % 2 ? kHrStillDrawing : kHrPending, busy);
        auto out = decode_builtin_access_unit(h.decoder, h.units[1]);
        if (busy == 200) {
            EXPECT_TRUE(out.has_value()) << fmt::format("{:#}", out.error());
        } else {
            ASSERT_FALSE(out.has_value());
            EXPECT_EQ(fmt::format("{:#}", out.error()), "DecoderBeginFrame: HRESULT 0x887A000A");
        }
        EXPECT_EQ(h.fake->violations(), std::vector<std::string>{});
    }
}

TEST(HevcDecoder, DecodeCycleFailuresEndTheFrame) {
    struct Case {
        const char* call;
        const char* error;
    } cases[] = {
        {"get_buffer:0", "GetDecoderBuffer: HRESULT 0x80004005"},
        {"release_buffer:0", "ReleaseDecoderBuffer: HRESULT 0x80004005"},
        {"get_buffer:6", "GetDecoderBuffer (bitstream): HRESULT 0x80004005"},
        {"release_buffer:6", "ReleaseDecoderBuffer (bitstream): HRESULT 0x80004005"},
        {"submit", "SubmitDecoderBuffers: HRESULT 0x80004005"},
        {"end_frame", "DecoderEndFrame: HRESULT 0x80004005"},
        {"create_decoder", "CreateVideoDecoder (HEVC 320x192): HRESULT 0x80004005"},
        {"create_output_view", "CreateVideoDecoderOutputView: HRESULT 0x80004005"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        Primed h;
        h.fake->script(c.call, kHrFail);
        if (std::string(c.call).starts_with("create")) {
            flush_builtin_decoder(h.decoder);
            h.decoder.coded_width = 0;  // forces a rebuild
        }
        auto out = decode_builtin_access_unit(h.decoder, h.units[std::string(c.call).starts_with("create") ? 0 : 1]);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(fmt::format("{:#}", out.error()), c.error);
        EXPECT_EQ(h.fake->violations(), std::vector<std::string>{});
    }
    Primed small;
    small.fake->buffer_sizes[DecoderBufferType::Bitstream] = 100;
    auto out = decode_builtin_access_unit(small.decoder, small.units[1]);
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().message().starts_with("frame too large for the decoder's bitstream buffer ("));
    EXPECT_TRUE(out.error().message().ends_with(" > 100 bytes)"));
}

TEST(HevcDecoder, StatusReportNumberSkipsZero) {
    Primed h;
    h.decoder.status_report_number = 0xFFFFFFFFu;
    ASSERT_TRUE(decode_builtin_access_unit(h.decoder, h.units[1]).has_value());
    EXPECT_EQ(le32(h.fake->frames().back().buffers.at(DecoderBufferType::PictureParameters), 228), 1u);
}

TEST(HevcDecoder, RandomAccess) {
    const auto units = encode({320, 192, 4, AV_PIX_FMT_YUV420P, "keyint=2"});
    ASSERT_GE(units.size(), 4u);
    HevcHarness h;
    // The sets of the keyframe, then a P picture.
    Bytes sets_then_p;
    for (ByteView nal : split_annexb(units[0])) {
        if (nal_unit_type(nal) < kNalVps) continue;
        sets_then_p.insert(sets_then_p.end(), {0, 0, 1});
        sets_then_p.insert(sets_then_p.end(), nal.begin(), nal.end());
    }
    sets_then_p.insert(sets_then_p.end(), units[1].begin(), units[1].end());
    auto early = h.decode(sets_then_p);
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().message(), kWaitingForKeyframe);
    EXPECT_TRUE(h.decoder.sps_table[0]) << "sets are kept while waiting";
    ASSERT_TRUE(h.decode(units[0]).has_value());
    ASSERT_TRUE(h.decode(units[1]).has_value());
    flush_builtin_decoder(h.decoder);
    auto after_flush = h.decode(units[1]);
    ASSERT_FALSE(after_flush.has_value());
    EXPECT_EQ(after_flush.error().message(), kWaitingForKeyframe);
    ASSERT_TRUE(h.decode(units[2]).has_value()) << "a keyframe decodes on the known sets";
}

TEST(HevcDecoder, MissingReferencesAndStandIns) {
    const auto units = encode({320, 192, 5, AV_PIX_FMT_YUV420P, "ref=1:keyint=50"});
    ASSERT_GE(units.size(), 4u);
    {
        HevcHarness h;
        ASSERT_TRUE(h.decode(units[0]).has_value());
        auto out = h.decode(units[2]);  // its reference, POC 1, was never decoded
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().message(), "reference picture (POC 1) is missing");
    }
    {
        // The reference was decoded and then dropped: a stand-in copied from the newest picture.
        const auto two = encode({320, 192, 5, AV_PIX_FMT_YUV420P, "ref=2:keyint=50"});
        ASSERT_GE(two.size(), 4u);
        HevcHarness h;
        for (size_t n = 0; n < 3; ++n) ASSERT_TRUE(h.decode(two[n]).has_value());
        ASSERT_EQ(h.decoder.dpb.back().poc, 2);
        h.decoder.dpb.pop_back();
        ASSERT_EQ(h.decoder.dpb.back().poc, 1);
        const uint64_t source = h.decoder.dpb.back().surface;
        auto out = h.decode(two[3]);
        ASSERT_TRUE(out.has_value()) << fmt::format("{:#}", out.error());
        EXPECT_EQ(h.decoder.substitute_total, 1u);
        ASSERT_EQ(h.fake->copies().size(), 1u);
        EXPECT_EQ(h.fake->copies()[0].second, source);
        EXPECT_EQ(h.fake->violations(), std::vector<std::string>{});
    }
    {
        // No picture to copy from: the stand-in would keep stale contents, so it is missing.
        HevcHarness h;
        ASSERT_TRUE(h.decode(units[0]).has_value());
        ASSERT_TRUE(h.decode(units[1]).has_value());
        h.decoder.dpb.clear();
        auto out = h.decode(units[2]);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().message(), "reference picture (POC 1) is missing");
        EXPECT_TRUE(h.fake->copies().empty());
    }
}

TEST(HevcDecoder, TheStandInNoticeComesOnce) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("vesko-stand-in-" + std::to_string(::getpid()));
    ::setenv("APPDATA", root.c_str(), 1);
    begin_trace_session();
    const auto units = encode({320, 192, 6, AV_PIX_FMT_YUV420P, "ref=2:keyint=50"});
    ASSERT_GE(units.size(), 5u);
    HevcHarness h;
    for (size_t n = 0; n < 3; ++n) ASSERT_TRUE(h.decode(units[n]).has_value());
    // Twice a decoded reference is dropped before the picture that names it.
    for (size_t n = 3; n < 5; ++n) {
        h.decoder.dpb.pop_back();
        auto out = h.decode(units[n]);
        ASSERT_TRUE(out.has_value()) << fmt::format("{:#}", out.error());
    }
    EXPECT_EQ(h.decoder.substitute_total, 2u);
    std::ifstream log(root / "vesko" / "client.log");
    std::vector<std::string> notices;
    for (std::string line; std::getline(log, line);) {
        if (line.find("using stand-ins") != std::string::npos) notices.push_back(line.substr(line.find("] ") + 2));
    }
    EXPECT_EQ(notices, std::vector<std::string>{"d3d11va: POC 3 lists 1 reference(s) dropped earlier (encoder quirk at "
                                                "the POC wrap); using stand-ins"});
    ::unsetenv("APPDATA");
    std::error_code ec;
    fs::remove_all(root, ec);
}

TEST(HevcDecoder, HeldSurfacesAreNeverReused) {
    const auto units = encode({320, 192, 12, AV_PIX_FMT_YUV420P, "ref=1:keyint=50"});
    HevcHarness h;
    std::vector<BuiltinPicture> held;
    std::optional<Error> error;
    for (const Bytes& unit : units) {
        auto out = h.decode(unit);
        if (!out) {
            error = out.error();
            break;
        }
        held.push_back(**out);
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message(), fmt::format("no free decoder surface ({} surfaces, {} references)",
                                            h.decoder.surface_count, h.decoder.dpb.size()));
    EXPECT_EQ(h.fake->violations(), std::vector<std::string>{});
    held.clear();
}

TEST(HevcDecoder, ReferenceCounts) {
    // Fifteen pictures in the buffer, on a sequence with room for them.
    auto fill = [](Primed& h, size_t pictures) {
        h.sps = h.with_dpb(16);
        h.decoder.dpb.clear();
        PendingPicture idr = h.picture(kNalIdrNLp, 0);
        EXPECT_TRUE(decode_picture(h.decoder, idr).has_value());
        for (uint32_t poc = 1; poc < pictures; ++poc) {
            std::vector<StRefPic> refs;
            for (int32_t d = 1; d <= static_cast<int32_t>(poc); ++d) refs.push_back({-d, d <= 8});
            EXPECT_TRUE(decode_picture(h.decoder, h.picture(1, poc, refs)).has_value()) << poc;
        }
        EXPECT_EQ(h.decoder.dpb.size(), pictures);
    };
    {
        Primed h;
        fill(h, 15);
        std::vector<StRefPic> refs;
        for (int32_t d = 1; d <= 15; ++d) refs.push_back({-d, d <= 8});
        const size_t begun = h.fake->frames().size();
        auto out = decode_picture(h.decoder, h.picture(1, 15, refs));
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().message(), kTooManyReferences);
        EXPECT_EQ(h.fake->frames().size(), begun + 1) << "decoded, then not kept";
        EXPECT_EQ(h.decoder.dpb.size(), 15u);
        // An IDR picture empties the buffer first.
        auto idr = decode_picture(h.decoder, h.picture(kNalIdrWRadl, 0));
        ASSERT_TRUE(idr.has_value()) << fmt::format("{:#}", idr.error());
        EXPECT_EQ(h.decoder.dpb.size(), 1u);
    }
    {
        // Nine current references of one kind: the list has eight places.
        Primed h;
        fill(h, 10);
        std::vector<StRefPic> refs;
        for (int32_t d = 1; d <= 9; ++d) refs.push_back({-d, true});
        const size_t begun = h.fake->frames().size();
        auto out = decode_picture(h.decoder, h.picture(1, 10, refs));
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().message(), "too many current reference pictures (9 in one list, at most 8)");
        EXPECT_EQ(h.fake->frames().size(), begun);
    }
    {
        // A stand-in on top of fifteen would sit past the end of RefPicList.
        Primed h;
        fill(h, 15);
        h.decoder.recent_pocs.push_front(-1);
        std::vector<StRefPic> refs;
        for (int32_t d = 1; d <= 16; ++d) refs.push_back({-d, d <= 4 || d == 16});
        const size_t begun = h.fake->frames().size();
        auto out = decode_picture(h.decoder, h.picture(1, 15, refs));
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().message(), kTooManyReferences);
        EXPECT_EQ(h.fake->frames().size(), begun) << "failed before BeginFrame";
    }
}

TEST(HevcDecoder, PicturesWithoutOutputStayReferences) {
    Primed h;
    PendingPicture p = h.picture(1, 1, {{-1, true}});
    p.pic_output_flag = false;
    auto out = decode_picture(h.decoder, p);
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(out->has_value());
    EXPECT_EQ(h.decoder.dpb.size(), 2u);
}

TEST(HevcDecoder, TrailingNonReferencePicturesLeaveThePrevTid0Poc) {
    Primed h;
    h.sps = h.with_dpb(6);
    ASSERT_TRUE(decode_picture(h.decoder, h.picture(kNalIdrNLp, 0)).has_value());
    ASSERT_TRUE(decode_picture(h.decoder, h.picture(0, 1, {{-1, true}})).has_value());
    EXPECT_EQ(h.decoder.prev_tid0_poc, 0) << "TRAIL_N";
    ASSERT_TRUE(decode_picture(h.decoder, h.picture(1, 2, {{-2, true}})).has_value());
    EXPECT_EQ(h.decoder.prev_tid0_poc, 2) << "TRAIL_R";
}

TEST(HevcDecoder, RaslAfterEndOfSequence) {
    for (bool eos : {true, false}) {
        SCOPED_TRACE(eos ? "after an end of sequence" : "mid-stream CRA");
        Primed h;
        h.sps = h.with_dpb(6);
        ASSERT_TRUE(decode_picture(h.decoder, h.picture(kNalIdrNLp, 0)).has_value());
        ASSERT_TRUE(decode_picture(h.decoder, h.picture(1, 1, {{-1, true}})).has_value());
        if (eos) h.decoder.after_end_of_sequence = true;
        ASSERT_TRUE(decode_picture(h.decoder, h.picture(kNalCraNut, 4, {{-3, false}})).has_value());
        EXPECT_EQ(h.decoder.dpb.size(), eos ? 1u : 2u);
        auto rasl = decode_picture(h.decoder, h.picture(kNalRaslR, 3, {{-2, true}, {1, true}}));
        if (eos) {
            ASSERT_TRUE(rasl.has_value());
            EXPECT_FALSE(rasl->has_value()) << "skipped";
        } else {
            PendingPicture p = h.picture(kNalRaslR, 3);
            p.st_rps.negative = {{-2, true}};
            p.st_rps.positive = {{1, true}};
            auto decoded = decode_picture(h.decoder, p);
            ASSERT_TRUE(decoded.has_value()) << fmt::format("{:#}", decoded.error());
            EXPECT_TRUE(decoded->has_value());
        }
    }
}

TEST(HevcDecoder, AccessUnitRules) {
    const auto units = encode({320, 192, 3, AV_PIX_FMT_YUV420P, "slices=2"});
    const auto other = encode({256, 128, 1, AV_PIX_FMT_YUV420P, ""});
    ASSERT_FALSE(units.empty());
    ASSERT_FALSE(other.empty());
    auto nals_of = [](const Bytes& unit) { return split_annexb(unit); };
    auto join = [](const std::vector<ByteView>& nals) {
        Bytes out;
        for (ByteView nal : nals) {
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), nal.begin(), nal.end());
        }
        return out;
    };
    {
        // A continuation slice first.
        HevcHarness h;
        ASSERT_TRUE(h.decode(units[0]).has_value());
        std::vector<ByteView> nals;
        for (ByteView nal : nals_of(units[1])) {
            if (nal_unit_type(nal) < 32 && (nal[2] & 0x80) == 0) nals.push_back(nal);
        }
        ASSERT_FALSE(nals.empty());
        auto out = h.decode(join(nals));
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().message(), "slice segment without the start of its picture");
    }
    {
        // Two pictures in one call give the second; the first's surface is let go.
        HevcHarness h;
        Bytes both = units[0];
        both.insert(both.end(), units[1].begin(), units[1].end());
        auto out = h.decode(both);
        ASSERT_TRUE(out.has_value());
        ASSERT_TRUE(out->has_value());
        EXPECT_EQ(h.fake->frames().size(), 2u);
        EXPECT_EQ((*out)->surface, h.fake->frames()[1].surface);
        EXPECT_EQ(h.decoder.markers[h.fake->frames()[0].surface].use_count(), 1);
    }
    {
        // A set arriving after the slices of its picture does not change that picture.
        HevcHarness h;
        Bytes unit = units[0];
        for (ByteView nal : nals_of(other[0])) {
            if (nal_unit_type(nal) == kNalSps)
                unit.insert(unit.end(), {0, 0, 1}), unit.insert(unit.end(), nal.begin(), nal.end());
        }
        auto out = h.decode(unit);
        ASSERT_TRUE(out.has_value()) << fmt::format("{:#}", out.error());
        EXPECT_EQ(h.fake->surface_width(), 384u) << "320 wide, not 256";
        EXPECT_EQ(h.decoder.sps_table[0]->pic_width_in_luma_samples, 256u);
    }
    {
        // Units of another layer are not this decoder's: neither their sets nor their slices.
        HevcHarness h;
        Bytes unit;
        for (ByteView nal : nals_of(other[0])) {
            if (nal_unit_type(nal) != kNalSps) continue;
            Bytes layered(nal.begin(), nal.end());
            layered[1] = static_cast<uint8_t>(layered[1] | (1 << 3));
            unit.insert(unit.end(), {0, 0, 1});
            unit.insert(unit.end(), layered.begin(), layered.end());
        }
        Bytes with = units[0];
        with.insert(with.end(), unit.begin(), unit.end());
        auto out = h.decode(with);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(h.decoder.sps_table[0]->pic_width_in_luma_samples, 320u);
    }
    {
        // A slice NAL unit of two bytes is passed over; a bad PPS fails the access unit.
        HevcHarness h;
        Bytes unit = units[0];
        unit.insert(unit.end(), {0, 0, 1, 0x02, 0x01});
        EXPECT_TRUE(h.decode(unit).has_value());
        Bytes bad = {0, 0, 1, 0x44, 0x01, 0xFF, 0xFF};
        bad.insert(bad.end(), units[1].begin(), units[1].end());
        auto out = h.decode(bad);
        ASSERT_FALSE(out.has_value());
        EXPECT_TRUE(fmt::format("{:#}", out.error()).starts_with("PPS: ")) << fmt::format("{:#}", out.error());
    }
}

TEST(FakeDecoderBackend, ChecksWhatTheAdapterWouldReadOutOfTheBuffers) {
    // A picture on surface 0 with one long-term reference on surface 1 and one slice.
    auto sound = [] {
        Bytes params(kPicParamsBytes, 0);
        std::fill(params.begin() + 124, params.begin() + 139, 0xFF);
        std::fill(params.begin() + 200, params.begin() + 224, 0xFF);
        params[124] = 0x81;
        params[216] = 0;
        return params;
    };
    struct Case {
        const char* what;
        std::function<void(Bytes& params, uint32_t& slice_bytes)> spoil;
        const char* violation;
    } cases[] = {
        {"sound", [](Bytes&, uint32_t&) {}, nullptr},
        {"another surface", [](Bytes& p, uint32_t&) { p[6] = 3; }, "CurrPic 3 while decoding into surface 0"},
        {"a list entry past the surfaces", [](Bytes& p, uint32_t&) { p[125] = 0x80 | 20; },
         "RefPicList[1] names surface 20 outside 9 surfaces"},
        {"the current surface as a reference", [](Bytes& p, uint32_t&) { p[126] = 0; },
         "RefPicList[2] names the surface being decoded"},
        {"an index of an unfilled entry", [](Bytes& p, uint32_t&) { p[200] = 2; },
         "RefPicSetStCurrBefore[0] = 2 names no RefPicList entry"},
        {"an index past RefPicList", [](Bytes& p, uint32_t&) { p[209] = 15; },
         "RefPicSetStCurrAfter[1] = 15 names no RefPicList entry"},
        {"a slice past the bitstream", [](Bytes&, uint32_t& bytes) { bytes = 129; },
         "slice 0 at 0 of 129 bytes past the 128-byte bitstream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDecoderBackend fake;
        ASSERT_TRUE(fake.create_decoder(DecoderDesc{kHevcMainProfile, 1920, 1080}, DecoderConfig{}).has_value());
        ASSERT_TRUE(fake.create_surfaces(1920, 1152, 9).has_value());
        for (uint32_t s = 0; s < 9; ++s) ASSERT_TRUE(fake.create_output_view(s).has_value());
        Bytes params = sound();
        uint32_t slice_bytes = 128;
        c.spoil(params, slice_bytes);
        Bytes control(kDxvaSliceBytes, 0);
        put_slice_control(std::span<uint8_t, kDxvaSliceBytes>(control.data(), kDxvaSliceBytes), 0, slice_bytes);
        ASSERT_TRUE(fake.begin_frame(0).has_value());
        auto write = [&](DecoderBufferType type, const Bytes& bytes) {
            auto buffer = fake.get_buffer(type);
            ASSERT_TRUE(buffer.has_value());
            ASSERT_GE(buffer->size(), bytes.size());
            std::memcpy(buffer->data(), bytes.data(), bytes.size());
            ASSERT_TRUE(fake.release_buffer(type).has_value());
        };
        write(DecoderBufferType::PictureParameters, params);
        write(DecoderBufferType::Bitstream, Bytes(128, 0));
        write(DecoderBufferType::SliceControl, control);
        const DecoderBufferDesc descs[] = {{DecoderBufferType::PictureParameters, kPicParamsBytes},
                                           {DecoderBufferType::Bitstream, 128},
                                           {DecoderBufferType::SliceControl, kDxvaSliceBytes}};
        ASSERT_TRUE(fake.submit(descs).has_value());
        ASSERT_TRUE(fake.end_frame().has_value());
        EXPECT_EQ(fake.violations(), c.violation ? std::vector<std::string>{c.violation} : std::vector<std::string>{});
    }
}

TEST(HevcDecoder, ThroughTheVideoDecoder) {
    const auto units = encode({320, 192, 2, AV_PIX_FMT_YUV420P, ""});
    auto fake = std::make_shared<FakeDecoderBackend>();
    fake->make_pictures(true);
    auto made = create_builtin_decoder(fake, 320, 192);
    ASSERT_TRUE(made.has_value());
    VideoDecoder decoder{std::move(*made), "HEVC (D3D11VA)", false};
    fake->note_parameter_sets(units[0]);
    DecodeOutput out = decode_access_unit(decoder, units[0], 7);
    ASSERT_EQ(out.kind, DecodeOutput::Kind::D3d11va);
    ASSERT_TRUE(out.picture.has_value());
    EXPECT_EQ(out.picture->sample_time, 70'000);
    EXPECT_TRUE(decoder.output_changed);
    EXPECT_EQ(out.picture->layout, PictureLayout::Nv12);
    ASSERT_NE(out.picture->planes[0], nullptr);
    const auto expected = reference_pictures({units[0]});
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_EQ(Bytes(out.picture->planes[0], out.picture->planes[0] + 320),
              Bytes(expected[0].begin(), expected[0].begin() + 320));

    // This machine's adapter has no HEVC decoder.
    auto real = create_builtin_decoder(320, 192);
    ASSERT_FALSE(real.has_value());
    EXPECT_EQ(real.error().message(), kBuiltinHevcUnavailable);
}

TEST(HevcProbe, OrderAndOneHardwareCheck) {
    struct Case {
        bool startup, find, create, hardware;
        const char* calls;
        bool answer;
    } cases[] = {
        {true, true, false, true, "start find stop ", true},
        {true, false, true, false, "start find create stop ", true},
        {true, false, false, true, "start find create stop hw ", true},
        {false, true, true, false, "start hw ", false},
    };
    for (const Case& c : cases) {
        std::string calls;
        HardwareProbeOnce once;
        const HevcProbeChecks checks{
            [&] {
                calls += "start ";
                return c.startup;
            },
            [&] {
                calls += "find ";
                return c.find;
            },
            [&] {
                calls += "create ";
                return c.create;
            },
            [&] { calls += "stop "; },
            [&] {
                calls += "hw ";
                return c.hardware;
            },
        };
        EXPECT_EQ(run_hevc_probe(checks, once), c.answer) << c.calls;
        EXPECT_EQ(calls, c.calls);
    }

    // A second call repeats the codec library checks, never the hardware one.
    std::atomic<int> hardware_runs{0};
    HardwareProbeOnce once;
    const HevcProbeChecks checks{
        [] { return true; },
        [] { return false; },
        [] { return false; },
        [] {},
        [&] {
            ++hardware_runs;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return false;
        },
    };
    std::thread first([&] { EXPECT_FALSE(run_hevc_probe(checks, once)); });
    std::thread second([&] { EXPECT_FALSE(run_hevc_probe(checks, once)); });
    first.join();
    second.join();
    EXPECT_FALSE(run_hevc_probe(checks, once));
    EXPECT_EQ(hardware_runs.load(), 1);

    EXPECT_EQ(probe_hevc_support(), hardware_decodes_hevc(system_decode_hardware()))
        << "a software HEVC decoder does not count";
    EXPECT_FALSE(probe_hevc_d3d11va(*default_decoder_backend()));
    FakeDecoderBackend fake;
    EXPECT_TRUE(probe_hevc_d3d11va(fake));
    fake.configs = {DecoderConfig{kNoEncryption, false}};
    EXPECT_FALSE(probe_hevc_d3d11va(fake)) << "no raw-bitstream configuration";
}

// The answer is the hardware's, asked of the render node the decoder would use: the
// first one VAAPI starts on.
TEST(HevcProbe, AnswersWhetherTheDecodersRenderNodeDecodesHevcMain) {
    using Nodes = std::vector<std::pair<std::string, NodeHevcDecode>>;
    const std::string d128 = "/dev/dri/renderD128";
    const std::string d129 = "/dev/dri/renderD129";
    struct Case {
        const char* label;
        Nodes nodes;
        bool answer;
        std::vector<std::string> asked;
    };
    const std::vector<Case> cases = {
        {"HEVC Main listed", {{d128, NodeHevcDecode::HevcMain}}, true, {d128}},
        {"HEVC Main absent", {{d128, NodeHevcDecode::NoHevcMain}}, false, {d128}},
        {"no render node", {}, false, {}},
        {"first node does not start",
         {{d128, NodeHevcDecode::CannotOpen}, {d129, NodeHevcDecode::HevcMain}},
         true,
         {d128, d129}},
        {"the decoder's node lacks it",
         {{d128, NodeHevcDecode::NoHevcMain}, {d129, NodeHevcDecode::HevcMain}},
         false,
         {d128}},
    };
    for (const Case& c : cases) {
        vesko::testing::FakeDecodeHardware hardware(c.nodes);
        EXPECT_EQ(probe_hevc_support(hardware), c.answer) << c.label;
        EXPECT_EQ(hardware.asked(), c.asked) << c.label;
    }
}

TEST(HevcDecoder, SliceHeadersAgreeWithTraceHeaders) {
    for (const char* params : {"keyint=50:ref=3", "keyint=50:log2-max-poc-lsb=4", "keyint=4:slices=2"}) {
        SCOPED_TRACE(params);
        const auto units = encode({256, 128, 20, AV_PIX_FMT_YUV420P, params});
        ASSERT_FALSE(units.empty());
        const auto traced = trace_headers(units);
        const auto lsbs = traced_values(traced, "slice_pic_order_cnt_lsb");
        const auto types = traced_values(traced, "slice_type");
        const auto ids = traced_values(traced, "slice_pic_parameter_set_id");
        if (types.empty()) GTEST_SKIP() << "no trace_headers filter";
        EXPECT_FALSE(lsbs.empty());
        HevcHarness h;
        std::vector<int64_t> our_lsbs, our_types, our_ids;
        for (const Bytes& unit : units) {
            for (ByteView nal : split_annexb(unit)) {
                if (nal_unit_type(nal) == kNalSps) {
                    auto sps = parse_sps(nal);
                    ASSERT_TRUE(sps.has_value());
                    h.decoder.sps_table[sps->sps_seq_parameter_set_id] = std::make_shared<const Sps>(*sps);
                } else if (nal_unit_type(nal) == kNalPps) {
                    auto pps = parse_pps(nal);
                    ASSERT_TRUE(pps.has_value());
                    h.decoder.pps_table[pps->pps_pic_parameter_set_id] = std::make_shared<const Pps>(*pps);
                }
            }
            for (ByteView nal : split_annexb(unit)) {
                const uint8_t type = nal_unit_type(nal);
                if (type >= 32 || nal.size() < 3 || (nal[2] & 0x80) == 0) {
                    // Continuation slice segments carry the same fields in trace_headers.
                    if (type < 32 && nal.size() >= 3) {
                        our_types.push_back(our_types.back());
                        our_ids.push_back(our_ids.back());
                        if (type != kNalIdrWRadl && type != kNalIdrNLp) our_lsbs.push_back(our_lsbs.back());
                    }
                    continue;
                }
                auto header = parse_slice_header(h.decoder, nal);
                ASSERT_TRUE(header.has_value()) << fmt::format("{:#}", header.error());
                our_types.push_back(header->slice_type);
                our_ids.push_back(header->pps_id);
                if (type != kNalIdrWRadl && type != kNalIdrNLp) our_lsbs.push_back(header->poc_lsb);
            }
        }
        EXPECT_EQ(our_lsbs, lsbs);
        EXPECT_EQ(our_types, types);
        EXPECT_EQ(our_ids, ids);
    }
}
