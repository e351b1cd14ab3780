#include "platform/nv12_image.h"

#include <cstdlib>
#include <new>

namespace vesko {

namespace {
constexpr uint64_t kRowAlign = 64;
}

void Nv12Image::FreeAligned::operator()(uint8_t* p) const { std::free(p); }

Result<Nv12Image> Nv12Image::create(uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return fail(fmt::format("NV12 picture of {}x{}", width, height));
    // One stride for both planes: a chroma row holds width rounded up to even bytes,
    // which never exceeds the luma row rounded up to the alignment.
    const uint64_t stride = (uint64_t{width} + kRowAlign - 1) / kRowAlign * kRowAlign;
    const uint64_t rows = uint64_t{height} + (uint64_t{height} + 1) / 2;
    const uint64_t bytes = stride * rows;
    void* memory = std::aligned_alloc(kRowAlign, bytes);
    if (memory == nullptr) return fail(fmt::format("NV12 picture of {}x{}: out of memory", width, height));
    Nv12Image image;
    image.width_ = width;
    image.height_ = height;
    image.y_stride_ = stride;
    image.uv_stride_ = stride;
    image.data_.reset(static_cast<uint8_t*>(memory));
    return image;
}

}  // namespace vesko
