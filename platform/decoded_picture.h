// One decoded picture in system memory, as a video decoder hands it to the presenter.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace vesko {

// Both are 8-bit 4:2:0: NV12 has a luma plane and one plane of interleaved Cb,Cr pairs
// (software decoders of this codec library write three planes, I420, and hardware
// frames arrive as NV12). Colours are BT.709 in the 16-235 range.
enum class PictureLayout { Nv12, I420 };

struct DecodedPicture {
    PictureLayout layout = PictureLayout::Nv12;
    // The size of the planes, which can be larger than the stream's picture.
    uint32_t width = 0;
    uint32_t height = 0;
    std::array<const uint8_t*, 3> planes{};  // the third is null for NV12
    std::array<uint32_t, 3> strides{};
    // The input's sample time (100 ns units) the picture was decoded from; none when the
    // decoder did not say.
    std::optional<int64_t> sample_time;
    // Holding it keeps the planes valid and unchanged; the decoder reuses the buffer once
    // every copy is gone.
    std::shared_ptr<const void> keep_alive;
    // The identity of the buffer that holds the picture (a presenter caches per-buffer
    // state under it) and the picture's index inside that buffer.
    uintptr_t surface = 0;
    uint32_t subresource = 0;
};

}  // namespace vesko
