// What desktop capture is written against: a device (the connection to the
// display server, shareable between captures), a duplication of one output that
// reports when the output's image changed, and the memory a desktop image lands in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/error.h"

namespace vesko {

// A desktop image, 4 bytes a pixel in the order blue, green, red, unused; rows
// top-down, `stride` bytes apart. The memory is a memory file, so a display
// server can write into it directly.
class CaptureImage {
public:
    static Result<std::unique_ptr<CaptureImage>> create(uint32_t width, uint32_t height);
    CaptureImage(const CaptureImage&) = delete;
    CaptureImage& operator=(const CaptureImage&) = delete;
    ~CaptureImage();

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    size_t stride() const { return stride_; }
    size_t size_bytes() const { return size_; }
    uint8_t* pixels() { return pixels_; }
    const uint8_t* pixels() const { return pixels_; }
    // The memory file behind pixels(), to share with a display server.
    int fd() const { return fd_; }
    // Unique within the process and never reused, so a backend can tell whether it
    // already shared this image.
    uint64_t serial() const { return serial_; }

private:
    CaptureImage() = default;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    size_t stride_ = 0;
    size_t size_ = 0;
    uint8_t* pixels_ = nullptr;
    int fd_ = -1;
    uint64_t serial_ = 0;
};

// One output (monitor) as the capture finds it.
struct CaptureOutput {
    std::string device_name;   // the name the output was looked up by
    std::string adapter_key;   // which device serves it (for X, the display name)
    std::string adapter_name;  // the graphics device driving it, else the X server's vendor
    uint32_t vendor_id = 0;    // PCI vendor of the adapter, 0 when unknown
    int32_t width = 0;
    int32_t height = 0;
};

// What one poll of a duplication found.
struct AcquireTimeout {};  // no change yet
struct PointerOnly {};     // only the pointer moved: no new image
struct AcquiredFrame {     // a new image of this size, ready for copy_frame
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t present_age_us = 0;  // how long ago the change was presented
};
struct CaptureLost {  // the duplication can no longer deliver; make a new one
    Error error;
};
using AcquireResult = std::variant<AcquireTimeout, PointerOnly, AcquiredFrame, CaptureLost>;

// The duplication of one output; used by one thread at a time.
class CaptureDuplication {
public:
    virtual ~CaptureDuplication() = default;
    // The output's size as read when the duplication was made.
    virtual int32_t output_width() const = 0;
    virtual int32_t output_height() const = 0;
    // Looks once, without waiting. A new duplication reports its whole output as
    // changed, so a still desktop still gives a first image.
    virtual AcquireResult acquire_next_frame() = 0;
    // Copies the frame that acquire_next_frame just reported into image, which has
    // the frame's size. A failure means the duplication is lost.
    virtual Status copy_frame(CaptureImage& image) = 0;
};

// A connection to the display server; shared by every capture that uses it.
class CaptureDevice {
public:
    virtual ~CaptureDevice() = default;
    // True once the device can no longer be used (the connection broke): only a
    // new device helps then.
    virtual bool removed() = 0;
    virtual Result<std::unique_ptr<CaptureDuplication>> duplicate_output(std::string_view device_name) = 0;
};

// Finds outputs and makes devices. Each call of find_output makes its own short
// look-up, so outputs that appeared or vanished since the last call are seen.
class CaptureBackend {
public:
    virtual ~CaptureBackend() = default;
    // The output whose device name is exactly device_name; an error when none is.
    virtual Result<CaptureOutput> find_output(std::string_view device_name) = 0;
    virtual Result<std::shared_ptr<CaptureDevice>> create_device(std::string_view adapter_key) = 0;
};

// Capture of the X display display_name (empty: $DISPLAY) with MIT-SHM images of
// the root window, DAMAGE for changes and RandR 1.5 monitors as outputs.
std::unique_ptr<CaptureBackend> make_x11_capture_backend(std::string display_name);

}  // namespace vesko
