// The graphics adapter's video decoder as the built-in HEVC decoder drives it: one call per
// decoder call of the adapter's video API, each failure carrying the adapter's status code
// (printed as an HRESULT). This machine has no such adapter: the default backend lists no
// HEVC profile, and tests run the decoder over a recording fake.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/base/error.h"

namespace vesko {

// Status codes the decoder tells apart.
inline constexpr uint32_t kHrPending = 0x8000000A;        // E_PENDING
inline constexpr uint32_t kHrStillDrawing = 0x887A000A;   // DXGI_ERROR_WAS_STILL_DRAWING
inline constexpr uint32_t kHrFail = 0x80004005;           // E_FAIL
inline constexpr uint32_t kHrDeviceRemoved = 0x887A0005;  // DXGI_ERROR_DEVICE_REMOVED

using Guid = std::array<uint8_t, 16>;
// The HEVC Main profile, {5b11d51b-2f4c-4452-bcc3-09f2a1160cc0}, in its in-memory byte order.
inline constexpr Guid kHevcMainProfile = {0x1b, 0xd5, 0x11, 0x5b, 0x4c, 0x2f, 0x52, 0x44,
                                          0xbc, 0xc3, 0x09, 0xf2, 0xa1, 0x16, 0x0c, 0xc0};
// DXVA_NoEncrypt, {1b81bed0-a0c7-11d3-b984-00c04f2e73c5}.
inline constexpr Guid kNoEncryption = {0xd0, 0xbe, 0x81, 0x1b, 0xc7, 0xa0, 0xd3, 0x11,
                                       0xb9, 0x84, 0x00, 0xc0, 0x4f, 0x2e, 0x73, 0xc5};

template <class T>
using DeviceResult = std::expected<T, uint32_t>;
using DeviceStatus = DeviceResult<void>;

// An error under `context` whose cause is the status code: "DecoderBeginFrame: HRESULT 0x8000000A".
Error hr_error(std::string context, uint32_t hr);

// What a decoder or a configuration is asked for: profile, size, NV12 output.
struct DecoderDesc {
    Guid profile = kHevcMainProfile;
    uint32_t width = 0;
    uint32_t height = 0;
};

struct DecoderConfig {
    Guid encryption = kNoEncryption;
    bool raw_bitstream = true;  // ConfigBitstreamRaw == 1
};

enum class DecoderBufferType : uint32_t {
    PictureParameters = 0,
    InverseQuantizationMatrix = 4,
    SliceControl = 5,
    Bitstream = 6,
};

struct DecoderBufferDesc {
    DecoderBufferType type = DecoderBufferType::PictureParameters;
    uint32_t data_size = 0;  // BufferIndex and DataOffset are always 0
};

// One surface's NV12 picture, when the backend can show it to the CPU.
struct SurfacePlanes {
    const uint8_t* luma = nullptr;
    const uint8_t* chroma = nullptr;
    uint32_t pitch = 0;
};

class DecoderBackend {
public:
    virtual ~DecoderBackend() = default;

    // The video device's profiles and the NV12 output check.
    virtual uint32_t profile_count() = 0;
    virtual DeviceResult<Guid> profile(uint32_t index) = 0;
    virtual DeviceResult<bool> check_nv12(const Guid& profile) = 0;
    // Configurations for a size.
    virtual DeviceResult<uint32_t> config_count(const DecoderDesc& desc) = 0;
    virtual DeviceResult<DecoderConfig> config(const DecoderDesc& desc, uint32_t index) = 0;

    // The decoder objects: the decoder, one surface array (count slices of a 128-aligned
    // size) and one output view per slice. Releasing drops all three.
    virtual DeviceStatus create_decoder(const DecoderDesc& desc, const DecoderConfig& config) = 0;
    virtual DeviceStatus create_surfaces(uint32_t width, uint32_t height, uint32_t count) = 0;
    virtual DeviceStatus create_output_view(uint32_t slice) = 0;
    virtual void release_objects() = 0;

    // One decode cycle.
    virtual DeviceStatus begin_frame(uint32_t surface) = 0;
    // The writable bytes of the buffer of a type; null data when the backend has none.
    virtual DeviceResult<std::span<uint8_t>> get_buffer(DecoderBufferType type) = 0;
    virtual DeviceStatus release_buffer(DecoderBufferType type) = 0;
    virtual DeviceStatus submit(std::span<const DecoderBufferDesc> buffers) = 0;
    virtual DeviceStatus end_frame() = 0;
    // A whole slice copied onto another of the same array.
    virtual void copy_surface(uint32_t dst, uint32_t src) = 0;

    // The identity of the surface array (a presenter caches per-buffer state under it).
    virtual uintptr_t surface_array_id() const = 0;
    // A surface's picture for read-back; none when the surfaces live where the CPU cannot see.
    virtual std::optional<SurfacePlanes> surface_planes(uint32_t surface) = 0;
    // The event query: whether the adapter has finished the work queued so far. It never
    // blocks; a lost device keeps answering with an error.
    virtual DeviceResult<bool> gpu_idle() = 0;
};

// The backend of this machine's adapter: it lists no HEVC profile.
std::shared_ptr<DecoderBackend> default_decoder_backend();

}  // namespace vesko
