// One NV12 picture in system memory, as the converter hands it to the encoder.
#pragma once

#include <cstdint>
#include <memory>

namespace vesko {

// A view of the two planes of a 4:2:0 picture with interleaved chroma: a full-size luma
// plane and a half-height plane of Cb,Cr byte pairs (width bytes per row). BT.709
// colours in the 16-235 range.
struct Nv12Picture {
    const uint8_t* y = nullptr;
    const uint8_t* uv = nullptr;
    uint32_t y_stride = 0;   // bytes from one luma row to the next
    uint32_t uv_stride = 0;  // bytes from one chroma row to the next
    uint32_t width = 0;      // even
    uint32_t height = 0;     // even
    // Keeps the planes valid and unchanged while held. Whoever consumes the picture keeps
    // a copy of it for as long as it reads the planes and drops it afterwards, which is
    // how the producer learns that its buffer may be written again.
    std::shared_ptr<const void> lease;
};

}  // namespace vesko
