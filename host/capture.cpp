#include "host/capture.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/log/logs.h"
#include "platform/nv12_image.h"
#include "platform/nv12_scaler.h"

namespace vesko {

namespace {

constexpr uint64_t kRetrySpacingUs = 250'000;
constexpr uint32_t kLostSleepMaxMs = 20;
constexpr uint64_t kPollStepUs = 1'000;
// A frame presented long before it was picked up is stamped at most this far back.
constexpr uint64_t kMaxPresentAgeUs = 100'000;
constexpr size_t kRingSlots = 6;
// How long a conversion waits for the encoder to give back the picture whose turn has
// come; the encoder normally holds a picture for a frame or two.
constexpr auto kHeldPictureWait = std::chrono::milliseconds(500);

uint64_t elapsed_ms(uint64_t from_us, uint64_t to_us) { return to_us > from_us ? (to_us - from_us) / 1000 : 0; }

}  // namespace

// ---- device cache

Result<DeviceCache::Entry> DeviceCache::device_for(CaptureBackend& backend, std::string_view adapter_key) {
    std::lock_guard lock(mutex_);
    if (device_ && backend_ == &backend && adapter_key_ == adapter_key && !device_->removed()) {
        return Entry{device_, true};
    }
    device_.reset();
    backend_ = nullptr;
    adapter_key_.clear();
    auto created = backend.create_device(adapter_key);
    if (!created) return fail(std::move(created.error()));
    device_ = *created;
    backend_ = &backend;
    adapter_key_ = std::string(adapter_key);
    return Entry{std::move(*created), false};
}

DeviceCache& device_cache() {
    // Never destroyed: detached host threads keep using it while the process exits.
    static auto* cache = new DeviceCache;
    return *cache;
}

CaptureServices default_capture_services() {
    static const std::unique_ptr<CaptureBackend> backend = make_x11_capture_backend({});
    return CaptureServices{*backend, device_cache(), system_time()};
}

// ---- the output ring

namespace {

// The six output pictures, written in turn. Every lent picture keeps the ring's storage
// alive, so a converter rebuilt for new sizes never frees a picture the encoder reads.
struct RingStorage {
    // Guards held; released is signalled when a slot is given back.
    std::mutex mutex;
    std::condition_variable released;
    std::array<bool, kRingSlots> held{};
    std::array<Nv12Image, kRingSlots> images;
};

}  // namespace

struct Nv12Converter {
    std::unique_ptr<Nv12Scaler> scaler;
    std::shared_ptr<RingStorage> ring;
    uint32_t input_width = 0;
    uint32_t input_height = 0;
    uint32_t output_width = 0;
    uint32_t output_height = 0;
    size_t next = 0;
};

namespace {

Result<std::unique_ptr<Nv12Converter>> build_converter(uint32_t input_width, uint32_t input_height, uint32_t width,
                                                       uint32_t height) {
    auto scaler = make_nv12_scaler(input_width, input_height, width, height);
    if (!scaler) return fail(std::move(scaler.error()));
    auto ring = std::make_shared<RingStorage>();
    for (auto& image : ring->images) {
        auto made = Nv12Image::create(width, height);
        if (!made) return fail(std::move(made.error()).context("NV12 texture"));
        image = std::move(*made);
    }
    auto converter = std::make_unique<Nv12Converter>();
    converter->scaler = std::move(*scaler);
    converter->ring = std::move(ring);
    converter->input_width = input_width;
    converter->input_height = input_height;
    converter->output_width = width;
    converter->output_height = height;
    return converter;
}

// Waits until nobody holds slot, then marks it held for the conversion about to write it.
Status reserve_slot(RingStorage& ring, size_t slot) {
    std::unique_lock lock(ring.mutex);
    if (!ring.released.wait_for(lock, kHeldPictureWait, [&] { return !ring.held[slot]; })) {
        return fail("NV12 texture still held by the encoder");
    }
    ring.held[slot] = true;
    return {};
}

void give_back(RingStorage& ring, size_t slot) {
    {
        std::lock_guard lock(ring.mutex);
        ring.held[slot] = false;
    }
    ring.released.notify_all();
}

Nv12Picture lend(const std::shared_ptr<RingStorage>& ring, size_t slot) {
    const Nv12Image& image = ring->images[slot];
    Nv12Picture picture;
    picture.y = image.y();
    picture.uv = image.uv();
    picture.y_stride = static_cast<uint32_t>(image.y_stride());
    picture.uv_stride = static_cast<uint32_t>(image.uv_stride());
    picture.width = image.width();
    picture.height = image.height();
    // The last copy of the lease gives the slot back, on whichever thread drops it.
    picture.lease = std::shared_ptr<const void>(ring.get(), [ring, slot](const void*) { give_back(*ring, slot); });
    return picture;
}

}  // namespace

// ---- the capture

DesktopCapture::DesktopCapture(const CaptureServices& services, std::string device_name)
    : backend_(&services.backend),
      cache_(&services.cache),
      time_(&services.time),
      device_name_(std::move(device_name)) {}

DesktopCapture::DesktopCapture(DesktopCapture&&) noexcept = default;
DesktopCapture& DesktopCapture::operator=(DesktopCapture&&) noexcept = default;
DesktopCapture::~DesktopCapture() = default;

Error display_lost_error(const HostDisplay& display) { return Error(fmt::format("显示器 {} 已断开", display.name)); }

Result<DesktopCapture> open_capture(const HostDisplay& display) {
    return open_capture(display, default_capture_services());
}

Result<DesktopCapture> open_capture(const HostDisplay& display, const CaptureServices& services) {
    const uint64_t start = services.time.now_us();
    auto output = services.backend.find_output(display.device_name);
    if (!output) return fail(std::move(output.error()).context(display_lost_error(display).message()));

    auto entry = services.cache.device_for(services.backend, output->adapter_key);
    if (!entry) return fail(std::move(entry.error()));
    const uint64_t device_ready = services.time.now_us();

    DesktopCapture capture(services, display.device_name);
    capture.adapter_key_ = output->adapter_key;
    capture.adapter_name_ = output->adapter_name;
    capture.vendor_id_ = output->vendor_id;
    capture.output_width_ = output->width;
    capture.output_height_ = output->height;
    capture.device_ = std::move(entry->device);
    if (auto ok = capture.duplicate_output(); !ok) return fail(std::move(ok.error()).context("Desktop Duplication"));

    capture.open_timing_ =
        fmt::format("device {} {} ms, duplication {} ms", entry->reused ? "reused" : "created",
                    elapsed_ms(start, device_ready), elapsed_ms(device_ready, services.time.now_us()));
    return capture;
}

Status DesktopCapture::duplicate_output() {
    duplication_.reset();
    // A broken connection never duplicates again; the cache hands out a new one.
    if (device_->removed()) {
        auto entry = cache_->device_for(*backend_, adapter_key_);
        if (!entry) return fail(std::move(entry.error()));
        device_ = std::move(entry->device);
    }
    auto duplication = device_->duplicate_output(device_name_);
    if (!duplication) return fail(std::move(duplication.error()));
    output_width_ = (*duplication)->output_width();
    output_height_ = (*duplication)->output_height();
    duplication_ = std::move(*duplication);
    return {};
}

void DesktopCapture::lose(const Error& error) {
    log_line(fmt::format("capture lost: {}", error));
    duplication_.reset();
    unavailable_logged_ = true;
}

bool DesktopCapture::ensure_duplicating(uint32_t timeout_ms) {
    if (duplication_) return true;
    if (retry_at_ && time_->now_us() < *retry_at_) {
        time_->sleep_us(uint64_t{std::min(timeout_ms, kLostSleepMaxMs)} * 1000);
        return false;
    }
    if (auto ok = duplicate_output(); !ok) {
        if (!unavailable_logged_) {
            log_line(fmt::format("capture unavailable, retrying: {}", ok.error()));
            unavailable_logged_ = true;
        }
        retry_at_ = time_->now_us() + kRetrySpacingUs;
        return false;
    }
    log_line("capture resumed");
    unavailable_logged_ = false;
    return true;
}

std::optional<AcquiredFrame> DesktopCapture::poll_until(uint64_t deadline_us) {
    AcquireResult acquired = duplication_->acquire_next_frame();
    while (std::holds_alternative<AcquireTimeout>(acquired)) {
        const uint64_t now = time_->now_us();
        if (now >= deadline_us) return std::nullopt;
        time_->sleep_us(std::min(deadline_us - now, kPollStepUs));
        acquired = duplication_->acquire_next_frame();
    }
    if (auto* lost = std::get_if<CaptureLost>(&acquired)) {
        lose(lost->error);
        return std::nullopt;
    }
    if (std::holds_alternative<PointerOnly>(acquired)) return std::nullopt;
    return std::get<AcquiredFrame>(acquired);
}

Result<bool> DesktopCapture::copy(const AcquiredFrame& frame) {
    // A new size goes into a new image, which replaces the old one only once it holds
    // the frame: a failed copy leaves the previous image (and its converter) in place.
    std::unique_ptr<CaptureImage> resized;
    CaptureImage* target = copy_texture_.get();
    if (!target || target->width() != frame.width || target->height() != frame.height) {
        auto image = CaptureImage::create(frame.width, frame.height);
        if (!image) return fail(std::move(image.error()).context("capture copy texture"));
        resized = std::move(*image);
        target = resized.get();
    }
    if (auto ok = duplication_->copy_frame(*target); !ok) {
        lose(ok.error());
        return false;
    }
    if (resized) {
        converter_.reset();
        copy_texture_ = std::move(resized);
    }
    return true;
}

Result<std::optional<uint64_t>> DesktopCapture::capture_frame(uint32_t timeout_ms) {
    waiting_.reset();
    if (!ensure_duplicating(timeout_ms)) return std::nullopt;
    const std::optional<AcquiredFrame> frame = poll_until(time_->now_us() + uint64_t{timeout_ms} * 1000);
    if (!frame) return std::nullopt;
    auto copied = copy(*frame);
    if (!copied) return fail(std::move(copied.error()));
    if (!*copied) return std::nullopt;
    const uint64_t age = std::min(frame->present_age_us, kMaxPresentAgeUs);
    const uint64_t now = time_->now_us();
    return now > age ? now - age : 0;
}

Result<bool> DesktopCapture::wait_for_change(uint32_t timeout_ms) {
    if (waiting_) return true;
    if (!ensure_duplicating(timeout_ms)) return false;
    waiting_ = poll_until(time_->now_us() + uint64_t{timeout_ms} * 1000);
    return waiting_.has_value();
}

Result<std::optional<DesktopCapture::Copied>> DesktopCapture::copy_changes() {
    if (!duplication_) {
        waiting_.reset();
        return std::nullopt;
    }
    Copied result;
    // One more look: a change since the one noted is copied with it, and its repair is
    // settled before the image is read, so it is not reported again.
    if (const std::optional<AcquiredFrame> now = poll_until(0)) {
        waiting_ = now;
        ++result.changes_found;
    }
    if (!duplication_) {  // lost at that look
        waiting_.reset();
        return std::nullopt;
    }
    result.time_us = time_->now_us();
    if (waiting_) {
        const AcquiredFrame frame = *waiting_;
        waiting_.reset();
        auto copied = copy(frame);
        if (!copied) return fail(std::move(copied.error()));
        if (!*copied) return std::nullopt;
        result.changed = true;
        result.copy_us = time_->now_us() - result.time_us;
    }
    if (!copy_texture_) return std::nullopt;
    return result;
}

Result<Nv12Picture> DesktopCapture::convert_to_nv12(uint32_t width, uint32_t height) {
    if (!copy_texture_) return fail("no desktop image yet");
    const uint32_t input_width = copy_texture_->width();
    const uint32_t input_height = copy_texture_->height();
    if (!converter_ || converter_->input_width != input_width || converter_->input_height != input_height ||
        converter_->output_width != width || converter_->output_height != height) {
        converter_.reset();
        auto built = build_converter(input_width, input_height, width, height);
        if (!built) return fail(std::move(built.error()));
        converter_ = std::move(*built);
    }

    const size_t slot = converter_->next;
    converter_->next = (slot + 1) % kRingSlots;
    RingStorage& ring = *converter_->ring;
    if (auto ok = reserve_slot(ring, slot); !ok) return fail(std::move(ok.error()));
    if (auto ok = converter_->scaler->convert(*copy_texture_, ring.images[slot]); !ok) {
        give_back(ring, slot);
        return fail(std::move(ok.error()));
    }
    return lend(converter_->ring, slot);
}

}  // namespace vesko
