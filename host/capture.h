// Desktop capture of one display and its conversion into NV12 pictures of the
// stream's size, for the video pipeline and the diagnostic modes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "host/displays.h"
#include "platform/capture_backend.h"
#include "platform/nv12_picture.h"

namespace vesko {

// The process keeps one capture device (display-server connection) for reuse by the
// next capture of the same adapter. Captures hold their own references, so a replaced
// device lives on until its last capture is dropped.
class DeviceCache {
public:
    struct Entry {
        std::shared_ptr<CaptureDevice> device;
        bool reused = false;
    };
    // The cached device when it is for this backend and adapter and still usable;
    // otherwise a new one, which replaces it. A failed creation leaves the cache empty.
    Result<Entry> device_for(CaptureBackend& backend, std::string_view adapter_key);

private:
    // Held only while looking up, creating and storing the device, so captures that
    // open at the same time are served one after the other.
    std::mutex mutex_;
    const CaptureBackend* backend_ = nullptr;
    std::string adapter_key_;
    std::shared_ptr<CaptureDevice> device_;
};

DeviceCache& device_cache();

// What a capture runs on: production uses default_capture_services(); tests a fake
// backend, their own cache and a ManualTime.
struct CaptureServices {
    CaptureBackend& backend;
    DeviceCache& cache;
    TimeSource& time;
};

// The X display of $DISPLAY, the process's device cache and the system clock.
CaptureServices default_capture_services();

struct Nv12Converter;

// The open capture of one display; used by one thread at a time.
class DesktopCapture {
public:
    DesktopCapture(DesktopCapture&&) noexcept;
    DesktopCapture& operator=(DesktopCapture&&) noexcept;
    ~DesktopCapture();

    // The display's adapter, as the display system describes it.
    const std::string& adapter_name() const { return adapter_name_; }
    // "device {created|reused} {} ms, duplication {} ms".
    const std::string& open_timing() const { return open_timing_; }
    const std::shared_ptr<CaptureDevice>& device() const { return device_; }
    int32_t output_width() const { return output_width_; }
    int32_t output_height() const { return output_height_; }
    uint32_t vendor_id() const { return vendor_id_; }
    // The newest captured image; null until the first one.
    const CaptureImage* copy_texture() const { return copy_texture_.get(); }
    // False while capture is lost.
    bool duplicating() const { return duplication_ != nullptr; }

    // Waits up to timeout_ms for a new desktop image. Returns its capture time (the
    // moment it was presented, on the now_micros time line), or nothing when no new
    // image came or capture is lost; a loss is logged and recovered from here.
    Result<std::optional<uint64_t>> capture_frame(uint32_t timeout_ms);

    // Waits up to timeout_ms for the desktop to change, without copying it: true when a
    // change waits for copy_changes. A loss is logged and recovered from here.
    Result<bool> wait_for_change(uint32_t timeout_ms);

    struct Copied {
        // When the copy began: the image holds every change presented before it, so a
        // frame stamped with it never claims content older, or newer, than it carries.
        uint64_t time_us = 0;
        bool changed = false;  // a change was copied (else the image was already current)
        uint64_t copy_us = 0;  // how long the copy took
        // Changes found at this call in addition to one wait_for_change had noted.
        uint32_t changes_found = 0;
    };
    // Brings the image up to date: copies the desktop when a change waits (one noted by
    // wait_for_change, or found now). Nothing while capture is lost or before the first
    // image.
    Result<std::optional<Copied>> copy_changes();

    // The current image scaled to width x height (even) in NV12. The picture is
    // written again only after its lease (and every copy of the picture) is dropped.
    Result<Nv12Picture> convert_to_nv12(uint32_t width, uint32_t height);

    // Makes a new duplication of the output in place of the current one.
    Status duplicate_output();

private:
    friend Result<DesktopCapture> open_capture(const HostDisplay& display, const CaptureServices& services);
    DesktopCapture(const CaptureServices& services, std::string device_name);
    void lose(const Error& error);
    // Recreates a lost duplication when its time has come; false while still lost.
    bool ensure_duplicating(uint32_t timeout_ms);
    // Polls until deadline_us for a change; AcquiredFrame when one came.
    std::optional<AcquiredFrame> poll_until(uint64_t deadline_us);
    // Copies the frame just acquired into the copy texture; false when capture got lost.
    Result<bool> copy(const AcquiredFrame& frame);

    CaptureBackend* backend_;
    DeviceCache* cache_;
    TimeSource* time_;
    std::string device_name_;
    std::string adapter_key_;

    std::string adapter_name_;
    std::string open_timing_;
    std::shared_ptr<CaptureDevice> device_;
    std::unique_ptr<CaptureDuplication> duplication_;  // absent while capture is lost
    std::unique_ptr<CaptureImage> copy_texture_;
    int32_t output_width_ = 0;
    int32_t output_height_ = 0;
    uint32_t vendor_id_ = 0;
    std::optional<uint64_t> retry_at_;  // while lost: earliest next re-creation, in microseconds
    bool unavailable_logged_ = false;   // a loss was logged and "capture resumed" not yet
    std::unique_ptr<Nv12Converter> converter_;
    std::optional<AcquiredFrame> waiting_;  // a change noted and not yet copied
};

// Opens display for capture.
Result<DesktopCapture> open_capture(const HostDisplay& display);
Result<DesktopCapture> open_capture(const HostDisplay& display, const CaptureServices& services);

// "显示器 {name} 已断开".
Error display_lost_error(const HostDisplay& display);

}  // namespace vesko
