#include "platform/decoder_backend.h"

namespace vesko {

namespace {

// A video device that offers no decoder profile: this machine's adapter has no HEVC
// decoding the built-in decoder could drive.
class NoHardwareBackend final : public DecoderBackend {
public:
    uint32_t profile_count() override { return 0; }
    DeviceResult<Guid> profile(uint32_t) override { return std::unexpected(kHrFail); }
    DeviceResult<bool> check_nv12(const Guid&) override { return false; }
    DeviceResult<uint32_t> config_count(const DecoderDesc&) override { return 0u; }
    DeviceResult<DecoderConfig> config(const DecoderDesc&, uint32_t) override { return std::unexpected(kHrFail); }
    DeviceStatus create_decoder(const DecoderDesc&, const DecoderConfig&) override { return std::unexpected(kHrFail); }
    DeviceStatus create_surfaces(uint32_t, uint32_t, uint32_t) override { return std::unexpected(kHrFail); }
    DeviceStatus create_output_view(uint32_t) override { return std::unexpected(kHrFail); }
    void release_objects() override {}
    DeviceStatus begin_frame(uint32_t) override { return std::unexpected(kHrFail); }
    DeviceResult<std::span<uint8_t>> get_buffer(DecoderBufferType) override { return std::unexpected(kHrFail); }
    DeviceStatus release_buffer(DecoderBufferType) override { return std::unexpected(kHrFail); }
    DeviceStatus submit(std::span<const DecoderBufferDesc>) override { return std::unexpected(kHrFail); }
    DeviceStatus end_frame() override { return std::unexpected(kHrFail); }
    void copy_surface(uint32_t, uint32_t) override {}
    uintptr_t surface_array_id() const override { return 0; }
    std::optional<SurfacePlanes> surface_planes(uint32_t) override { return std::nullopt; }
    DeviceResult<bool> gpu_idle() override { return true; }
};

}  // namespace

std::shared_ptr<DecoderBackend> default_decoder_backend() { return std::make_shared<NoHardwareBackend>(); }

}  // namespace vesko
