// A decoder backend that records every call and buffer, answers as scripted, checks that
// the decoder stays inside its surfaces and buffers and pairs begin with end, and can make
// real pictures by decoding the recorded bitstream buffer with the codec library. A test
// seam for the built-in decoder, not a user option.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "platform/decoder_backend.h"

namespace vesko {

class FakeDecoderBackend final : public DecoderBackend {
public:
    struct Frame {
        uint32_t surface = 0;
        std::map<DecoderBufferType, Bytes> buffers;  // as written, the whole buffer
        std::vector<DecoderBufferDesc> submitted;
        bool ended = false;
    };

    FakeDecoderBackend();
    ~FakeDecoderBackend() override;

    // What the device offers.
    std::vector<Guid> profiles{kHevcMainProfile};
    bool nv12 = true;
    std::vector<DecoderConfig> configs{DecoderConfig{}};
    std::map<DecoderBufferType, size_t> buffer_sizes;
    // Asked before every write to a surface; a held surface must never be written.
    std::function<bool(uint32_t)> surface_held;
    // Answers the event query when set (idle at once otherwise).
    std::function<DeviceResult<bool>()> gpu_query;

    // The next `times` calls of `call` ("begin_frame", "get_buffer:6", "submit", ...) fail with hr.
    void script(const std::string& call, uint32_t hr, int times = 1);
    // Parameter sets (VPS, SPS, PPS) of an access unit, handed to the codec library ahead
    // of the next bitstream it decodes.
    void note_parameter_sets(ByteView access_unit);
    // Decode each submitted bitstream into its surface.
    void make_pictures(bool on);

    const std::vector<std::string>& calls() const { return calls_; }
    const std::vector<Frame>& frames() const { return frames_; }
    const std::vector<std::string>& violations() const { return violations_; }
    const std::vector<std::pair<uint32_t, uint32_t>>& copies() const { return copies_; }
    uint32_t surface_width() const { return width_; }
    uint32_t surface_height() const { return height_; }
    uint32_t surface_count() const { return count_; }
    int objects_made() const { return objects_made_; }
    int pictures_made() const { return pictures_made_; }

    uint32_t profile_count() override;
    DeviceResult<Guid> profile(uint32_t index) override;
    DeviceResult<bool> check_nv12(const Guid& profile) override;
    DeviceResult<uint32_t> config_count(const DecoderDesc& desc) override;
    DeviceResult<DecoderConfig> config(const DecoderDesc& desc, uint32_t index) override;
    DeviceStatus create_decoder(const DecoderDesc& desc, const DecoderConfig& config) override;
    DeviceStatus create_surfaces(uint32_t width, uint32_t height, uint32_t count) override;
    DeviceStatus create_output_view(uint32_t slice) override;
    void release_objects() override;
    DeviceStatus begin_frame(uint32_t surface) override;
    DeviceResult<std::span<uint8_t>> get_buffer(DecoderBufferType type) override;
    DeviceStatus release_buffer(DecoderBufferType type) override;
    DeviceStatus submit(std::span<const DecoderBufferDesc> buffers) override;
    DeviceStatus end_frame() override;
    void copy_surface(uint32_t dst, uint32_t src) override;
    uintptr_t surface_array_id() const override;
    std::optional<SurfacePlanes> surface_planes(uint32_t surface) override;
    DeviceResult<bool> gpu_idle() override;

private:
    DeviceStatus scripted(const std::string& call);
    void violation(std::string what);
    void check_submitted(const Frame& frame);
    bool writable(uint32_t surface, const char* what);
    void decode_into(uint32_t surface, ByteView bitstream);
    Bytes& pixels(uint32_t surface);

    struct Codec;
    std::unique_ptr<Codec> codec_;
    std::map<std::string, std::deque<uint32_t>> script_;
    std::vector<std::string> calls_;
    std::vector<Frame> frames_;
    std::vector<std::string> violations_;
    std::vector<std::pair<uint32_t, uint32_t>> copies_;
    std::vector<Bytes> surfaces_;
    std::map<DecoderBufferType, Bytes> open_buffers_;
    std::vector<bool> views_;
    Bytes headers_;
    bool decoder_made_ = false;
    bool in_frame_ = false;
    bool pictures_ = false;
    uint32_t width_ = 0, height_ = 0, count_ = 0;
    int objects_made_ = 0;
    int pictures_made_ = 0;
};

}  // namespace vesko
