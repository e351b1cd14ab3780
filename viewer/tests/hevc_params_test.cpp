// Parameter sets of real x265 streams: what the parser reads agrees with what
// libavcodec's HEVC decoder reports for the same stream, and with the encoder
// settings that chose the other fields.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "core/hevc/hevc_bitstream.h"
#include "core/hevc/hevc_params.h"
#include "platform/linux/ffmpeg_handles.h"
#include "viewer/tests/support/x265_stream.h"

using namespace vesko;

namespace {

using CodecPtr = ffmpeg::ContextPtr;
using ffmpeg::FramePtr;
using ffmpeg::PacketPtr;

constexpr int kFrames = 6;

// Annex B output of libx265 for a few moving pictures, one element per packet; every
// third picture a keyframe.
std::vector<Bytes> encode(int width, int height, const std::string& x265_params) {
    return vesko::testing::encode({width, height, kFrames, AV_PIX_FMT_YUV420P, "keyint=3:" + x265_params});
}

// The decoder context after the whole stream went through; null when decoding failed.
CodecPtr decode(const std::vector<Bytes>& packets, int* pictures) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    CodecPtr dec(avcodec_alloc_context3(codec));
    dec->thread_count = 1;
    if (avcodec_open2(dec.get(), codec, nullptr) < 0) return nullptr;
    PacketPtr pkt(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    *pictures = 0;
    auto drain = [&] {
        while (avcodec_receive_frame(dec.get(), frame.get()) == 0) {
            ++*pictures;
            av_frame_unref(frame.get());
        }
    };
    for (const Bytes& p : packets) {
        pkt->data = const_cast<uint8_t*>(p.data());
        pkt->size = static_cast<int>(p.size());
        if (avcodec_send_packet(dec.get(), pkt.get()) < 0) return nullptr;
        drain();
    }
    avcodec_send_packet(dec.get(), nullptr);
    drain();
    return dec;
}

struct StreamCase {
    const char* what;
    int width, height;
    std::string x265_params;
    // What the settings choose.
    uint32_t coded_height;
    uint8_t log2_min_cb, log2_diff_max_min_cb;
    bool scaling_lists, sign_hiding, wpp, sao, amp;
    int8_t cb_qp_offset, cr_qp_offset;
};

TEST(HevcParamsFromX265, AgreeWithTheDecoderAndTheEncoderSettings) {
    const StreamCase cases[] = {
        {"320x240, 64x64 CTUs, 8x8 minimum CUs", 320, 240, "ctu=64:min-cu-size=8:bframes=0", 240, 3, 3, false, false,
         true, false, false, 0, 0},
        {"1920x1080, 16x16 minimum CUs, B-frames, no WPP", 1920, 1080,
         "ctu=32:min-cu-size=16:bframes=3:b-adapt=0:no-wpp=1:sao=1:cbqpoffs=3:crqpoffs=-2", 1088, 4, 1, false, false,
         false, true, false, 3, -2},
        // The preset's 16x16 minimum CUs pad 360 rows to 368.
        {"640x360, default scaling lists, sign hiding, AMP", 640, 360,
         "scaling-list=default:signhide=1:amp=1:rect=1:bframes=2", 368, 4, 1, true, true, true, false, true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto packets = encode(c.width, c.height, c.x265_params);
        ASSERT_FALSE(packets.empty()) << "libx265 through libavcodec";
        int pictures = 0;
        const CodecPtr dec = decode(packets, &pictures);
        ASSERT_TRUE(dec);
        EXPECT_EQ(pictures, kFrames);

        Bytes stream;
        for (const Bytes& p : packets) stream.insert(stream.end(), p.begin(), p.end());
        std::vector<Sps> sps_list;
        std::vector<Pps> pps_list;
        for (ByteView nal : split_annexb(stream)) {
            if (nal_unit_type(nal) == kNalSps) {
                auto sps = parse_sps(nal);
                ASSERT_TRUE(sps) << fmt::format("{:#}", sps.error());
                sps_list.push_back(std::move(*sps));
            } else if (nal_unit_type(nal) == kNalPps) {
                auto pps = parse_pps(nal);
                ASSERT_TRUE(pps) << fmt::format("{:#}", pps.error());
                pps_list.push_back(std::move(*pps));
            }
        }
        // gop 3 and repeated headers: parameter sets at every keyframe.
        ASSERT_GE(sps_list.size(), 2u);
        ASSERT_GE(pps_list.size(), 2u);
        const Sps& sps = sps_list.front();
        const Pps& pps = pps_list.front();

        EXPECT_EQ(sps.pic_width_in_luma_samples, static_cast<uint32_t>(dec->coded_width));
        EXPECT_EQ(sps.pic_height_in_luma_samples, static_cast<uint32_t>(dec->coded_height));
        EXPECT_EQ(sps.pic_height_in_luma_samples, c.coded_height);
        EXPECT_EQ(dec->width, c.width);
        EXPECT_EQ(dec->height, c.height);
        EXPECT_EQ(sps.general_profile_idc, dec->profile);
        const AVPixFmtDescriptor* fmt = av_pix_fmt_desc_get(dec->pix_fmt);
        ASSERT_NE(fmt, nullptr);
        EXPECT_EQ(sps.chroma_format_idc, 1);
        EXPECT_EQ(fmt->log2_chroma_w, 1);
        EXPECT_EQ(fmt->log2_chroma_h, 1);
        EXPECT_EQ(sps.bit_depth_luma, fmt->comp[0].depth);
        EXPECT_EQ(sps.bit_depth_chroma, fmt->comp[1].depth);
        EXPECT_EQ(sps.sps_max_num_reorder_pics, dec->has_b_frames);
        EXPECT_GT(sps.max_dec_pic_buffering, sps.sps_max_num_reorder_pics);

        EXPECT_EQ(sps.log2_min_luma_coding_block_size, c.log2_min_cb);
        EXPECT_EQ(sps.log2_diff_max_min_luma_coding_block_size, c.log2_diff_max_min_cb);
        EXPECT_EQ(sps.scaling_list_enabled_flag, c.scaling_lists);
        EXPECT_FALSE(sps.sps_scaling_list_data_present_flag);
        EXPECT_EQ(sps.sample_adaptive_offset_enabled_flag, c.sao);
        EXPECT_EQ(sps.amp_enabled_flag, c.amp);
        EXPECT_EQ(pps.pps_seq_parameter_set_id, sps.sps_seq_parameter_set_id);
        EXPECT_EQ(pps.sign_data_hiding_enabled_flag, c.sign_hiding);
        EXPECT_EQ(pps.entropy_coding_sync_enabled_flag, c.wpp);
        EXPECT_EQ(pps.pps_cb_qp_offset, c.cb_qp_offset);
        EXPECT_EQ(pps.pps_cr_qp_offset, c.cr_qp_offset);
        EXPECT_FALSE(pps.tiles_enabled_flag);
    }
}

}  // namespace
