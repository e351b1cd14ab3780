// Storage for one NV12 picture: the buffers the desktop conversion writes and lends
// out as Nv12Picture views.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/base/error.h"

namespace vesko {

// A full-size luma plane and a half-size plane of interleaved Cb, Cr pairs
// (rounded up for odd sizes). Rows start 64-byte aligned.
class Nv12Image {
public:
    static Result<Nv12Image> create(uint32_t width, uint32_t height);
    Nv12Image() = default;

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    uint32_t chroma_height() const { return (height_ + 1) / 2; }
    size_t y_stride() const { return y_stride_; }
    size_t uv_stride() const { return uv_stride_; }
    uint8_t* y() { return data_.get(); }
    const uint8_t* y() const { return data_.get(); }
    uint8_t* uv() { return data_.get() + y_stride_ * height_; }
    const uint8_t* uv() const { return data_.get() + y_stride_ * height_; }

private:
    struct FreeAligned {
        void operator()(uint8_t* p) const;
    };
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    size_t y_stride_ = 0;
    size_t uv_stride_ = 0;
    std::unique_ptr<uint8_t, FreeAligned> data_;
};

}  // namespace vesko
