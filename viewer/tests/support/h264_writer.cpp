#include "viewer/tests/support/h264_writer.h"

#include "core/tests/support/bit_writer.h"

namespace vesko::testing {

Bytes write_h264_sps(uint32_t width, uint32_t height, bool frame_mbs_only) {
    BitWriter w;
    w.bits(66, 8);  // profile_idc: baseline
    w.bits(0xC0, 8);
    w.bits(40, 8);  // level_idc
    w.ue(0);        // seq_parameter_set_id
    w.ue(0);        // log2_max_frame_num_minus4
    w.ue(2);        // pic_order_cnt_type
    w.ue(1);        // max_num_ref_frames
    w.flag(false);  // gaps_in_frame_num_value_allowed_flag
    w.ue(width / 16 - 1);
    w.ue(height / 16 / (frame_mbs_only ? 1 : 2) - 1);
    w.flag(frame_mbs_only);
    if (!frame_mbs_only) w.flag(false);  // mb_adaptive_frame_field_flag
    w.flag(true);                        // direct_8x8_inference_flag
    w.flag(false);                       // frame_cropping_flag
    w.flag(false);                       // vui_parameters_present_flag
    w.trailing();
    Bytes out = {0, 0, 0, 1};
    const Bytes nal = w.behind_header({0x67});
    out.insert(out.end(), nal.begin(), nal.end());
    return out;
}

}  // namespace vesko::testing
