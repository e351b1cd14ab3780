// A hand-written H.264 sequence parameter set for what an encoder here never produces
// (pictures of any size, field coding).
#pragma once

#include <cstdint>

#include "core/base/bytes.h"

namespace vesko::testing {

// A baseline SPS (picture order type 2, no VUI) of a width x height picture in whole
// macroblocks, behind a four-byte start code.
Bytes write_h264_sps(uint32_t width, uint32_t height, bool frame_mbs_only = true);

}  // namespace vesko::testing
