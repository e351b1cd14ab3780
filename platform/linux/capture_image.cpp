#include <atomic>
#include <cerrno>

#include <sys/mman.h>
#include <unistd.h>

#include "platform/capture_backend.h"

namespace vesko {

namespace {
std::atomic<uint64_t> next_serial{1};
}

Result<std::unique_ptr<CaptureImage>> CaptureImage::create(uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return fail(fmt::format("desktop image of {}x{}", width, height));
    const uint64_t stride = uint64_t{width} * 4;
    const uint64_t bytes = stride * height;
    std::unique_ptr<CaptureImage> image(new CaptureImage);
    image->fd_ = ::memfd_create("vesko-desktop", MFD_CLOEXEC);
    if (image->fd_ < 0) return fail_os("memfd_create");
    if (::ftruncate(image->fd_, static_cast<off_t>(bytes)) != 0) return fail_os("ftruncate desktop image");
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, image->fd_, 0);
    if (p == MAP_FAILED) return fail_os("mmap desktop image");
    image->pixels_ = static_cast<uint8_t*>(p);
    image->width_ = width;
    image->height_ = height;
    image->stride_ = stride;
    image->size_ = bytes;
    image->serial_ = next_serial.fetch_add(1, std::memory_order_relaxed);
    return image;
}

CaptureImage::~CaptureImage() {
    if (pixels_ != nullptr) ::munmap(pixels_, size_);
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace vesko
