// BGRA (full-range RGB) into NV12 with the BT.709 matrix in limited range, the
// conversion the desktop capture makes on every frame. libyuv's RGB-to-YUV entry points
// know only BT.601 and the full-range JPEG matrix, and swscale's generic path costs
// several cores at 1080p60, so the kernel is our own: fixed point, written so the
// compiler vectorizes it, built for AVX2 with a plain fallback.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesko {

struct BgraView {
    const uint8_t* pixels = nullptr;
    size_t stride = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

struct Nv12View {
    uint8_t* y = nullptr;
    size_t y_stride = 0;
    uint8_t* uv = nullptr;  // interleaved Cb, Cr at half size (rounded up)
    size_t uv_stride = 0;
};

// Converts rows [first_row, end_row) of source into target, which has source's size.
// first_row is even, so each call writes whole chroma rows; each chroma sample is the
// mean of its 2x2 block (an odd last column or row counts twice).
void bgra_to_nv12_bt709(const BgraView& source, const Nv12View& target, uint32_t first_row, uint32_t end_row);

// The BT.709 limited-range value of one full-range RGB pixel, exactly as the kernel
// computes luma; for tests and for the kernel's edges.
uint8_t bt709_luma(uint8_t r, uint8_t g, uint8_t b);

}  // namespace vesko
