// The picture size a stream's own sequence parameter sets declare, checked against the
// size the host announced before the decoder sees the access unit. A keyframe of a few
// hundred bytes can declare 14400x14400, and the decoder would allocate for it.
#pragma once

#include <cstdint>
#include <optional>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/video_codec.h"

namespace vesko {

struct DeclaredSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const DeclaredSize&) const = default;
};

// Coded sizes are whole blocks (16-sample macroblocks, HEVC coding blocks up to 64), so a
// declared size may pass the announced one by this much on each side.
inline constexpr uint32_t kDeclaredSizeSlack = 64;

// The coded size of one H.264 SPS NAL unit (H.264 7.3.2.1.1), its header byte included.
// Where the codec library may read the unit otherwise (profiles it reads with or without
// the high profiles' fields, its second reading of the escaped bytes), the largest size
// of those readings; an error when one of them cannot be read.
Result<DeclaredSize> parse_h264_sps_size(ByteView nal);

// The largest size the access unit's SPS units declare (Annex B); none without an SPS.
// An SPS that cannot be read as far as its size is an error.
Result<std::optional<DeclaredSize>> declared_picture_size(VideoCodec codec, ByteView access_unit);

// Fails when the access unit declares a picture wider or taller than the announced size
// plus the slack, or carries an SPS that cannot be read as far as its size.
Status check_declared_size(VideoCodec codec, ByteView access_unit, uint32_t announced_width, uint32_t announced_height);

}  // namespace vesko
