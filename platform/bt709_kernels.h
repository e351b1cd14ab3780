// The BT.709 limited-range conversions made on every frame: the host's BGRA (full-range
// RGB) into NV12 and the viewer's NV12 back into BGRA. libyuv's RGB-to-YUV entry points
// know only BT.601 and the full-range JPEG matrix, and its BT.709 YUV-to-RGB clamps the
// blue coefficient (saturated greens came out with blue 11); swscale's generic paths
// cost 3-5 ms a 1080p frame. So the kernels are our own: fixed point, AVX2 with a plain
// fallback for the same arithmetic.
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

struct ConstNv12View {
    const uint8_t* y = nullptr;
    size_t y_stride = 0;
    const uint8_t* uv = nullptr;
    size_t uv_stride = 0;
};

// Converts rows [first_row, end_row) of source into target, which has source's size.
// first_row is even, so each call writes whole chroma rows; each chroma sample is the
// mean of its 2x2 block (an odd last column or row counts twice).
void bgra_to_nv12_bt709(const BgraView& source, const Nv12View& target, uint32_t first_row, uint32_t end_row);

// Converts rows [first_row, end_row) of the NV12 picture (width x height, even or odd)
// into BGRA with the fourth byte 255; each chroma sample serves its 2x2 block.
void nv12_to_bgra_bt709(const ConstNv12View& source, uint32_t width, uint32_t height, uint8_t* bgra, size_t stride,
                        uint32_t first_row, uint32_t end_row);

// The BT.709 limited-range value of one full-range RGB pixel, exactly as the kernel
// computes luma; for tests and for the kernel's edges.
uint8_t bt709_luma(uint8_t r, uint8_t g, uint8_t b);

}  // namespace vesko
