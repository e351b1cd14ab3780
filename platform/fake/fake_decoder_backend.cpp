#include "platform/fake/fake_decoder_backend.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "core/hevc/hevc_bitstream.h"

namespace vesko {

struct FakeDecoderBackend::Codec {
    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    ~Codec() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&context);
    }
};

FakeDecoderBackend::FakeDecoderBackend() {
    buffer_sizes[DecoderBufferType::PictureParameters] = 232;
    buffer_sizes[DecoderBufferType::InverseQuantizationMatrix] = 1000;
    buffer_sizes[DecoderBufferType::SliceControl] = 4096;
    buffer_sizes[DecoderBufferType::Bitstream] = 1 << 20;
}

FakeDecoderBackend::~FakeDecoderBackend() = default;

void FakeDecoderBackend::script(const std::string& call, uint32_t hr, int times) {
    for (int i = 0; i < times; ++i) script_[call].push_back(hr);
}

void FakeDecoderBackend::note_parameter_sets(ByteView access_unit) {
    for (ByteView nal : split_annexb(access_unit)) {
        const uint8_t type = nal_unit_type(nal);
        if (type < kNalVps || type > kNalPps) continue;
        const uint8_t start[4] = {0, 0, 0, 1};
        headers_.insert(headers_.end(), start, start + 4);
        headers_.insert(headers_.end(), nal.begin(), nal.end());
    }
}

void FakeDecoderBackend::make_pictures(bool on) { pictures_ = on; }

DeviceStatus FakeDecoderBackend::scripted(const std::string& call) {
    calls_.push_back(call);
    auto it = script_.find(call);
    if (it == script_.end() || it->second.empty()) return {};
    const uint32_t hr = it->second.front();
    it->second.pop_front();
    return std::unexpected(hr);
}

void FakeDecoderBackend::violation(std::string what) { violations_.push_back(std::move(what)); }

bool FakeDecoderBackend::writable(uint32_t surface, const char* what) {
    if (surface >= count_ || surface >= surfaces_.size()) {
        violation(fmt::format("{} of surface {} outside {} surfaces", what, surface, count_));
        return false;
    }
    if (surface_held && surface_held(surface)) {
        violation(fmt::format("{} of surface {}, which a picture still holds", what, surface));
        return false;
    }
    return true;
}

Bytes& FakeDecoderBackend::pixels(uint32_t surface) {
    Bytes& s = surfaces_[surface];
    if (s.empty()) s.assign(uint64_t{width_} * height_ * 3 / 2, 0);
    return s;
}

uint32_t FakeDecoderBackend::profile_count() {
    calls_.push_back("profile_count");
    return static_cast<uint32_t>(profiles.size());
}

DeviceResult<Guid> FakeDecoderBackend::profile(uint32_t index) {
    if (auto hr = scripted("profile"); !hr) return std::unexpected(hr.error());
    if (index >= profiles.size()) {
        violation(fmt::format("profile {} of {}", index, profiles.size()));
        return std::unexpected(kHrFail);
    }
    return profiles[index];
}

DeviceResult<bool> FakeDecoderBackend::check_nv12(const Guid&) {
    if (auto hr = scripted("check_nv12"); !hr) return std::unexpected(hr.error());
    return nv12;
}

DeviceResult<uint32_t> FakeDecoderBackend::config_count(const DecoderDesc&) {
    if (auto hr = scripted("config_count"); !hr) return std::unexpected(hr.error());
    return static_cast<uint32_t>(configs.size());
}

DeviceResult<DecoderConfig> FakeDecoderBackend::config(const DecoderDesc&, uint32_t index) {
    if (auto hr = scripted("config"); !hr) return std::unexpected(hr.error());
    if (index >= configs.size()) {
        violation(fmt::format("config {} of {}", index, configs.size()));
        return std::unexpected(kHrFail);
    }
    return configs[index];
}

DeviceStatus FakeDecoderBackend::create_decoder(const DecoderDesc& desc, const DecoderConfig&) {
    if (auto hr = scripted("create_decoder"); !hr) return hr;
    if (decoder_made_) violation("a second decoder without a release");
    decoder_made_ = true;
    ++objects_made_;
    (void)desc;
    return {};
}

DeviceStatus FakeDecoderBackend::create_surfaces(uint32_t width, uint32_t height, uint32_t count) {
    if (auto hr = scripted("create_surfaces"); !hr) return hr;
    if (width % 128 != 0 || height % 128 != 0) violation(fmt::format("surfaces of {}x{}", width, height));
    width_ = width;
    height_ = height;
    count_ = count;
    // Memory is given on first use: most tests never look at the pixels.
    surfaces_.assign(count, Bytes());
    views_.assign(count, false);
    return {};
}

DeviceStatus FakeDecoderBackend::create_output_view(uint32_t slice) {
    if (auto hr = scripted("create_output_view"); !hr) return hr;
    if (slice >= views_.size()) {
        violation(fmt::format("view of slice {} outside {} surfaces", slice, count_));
        return std::unexpected(kHrFail);
    }
    views_[slice] = true;
    return {};
}

void FakeDecoderBackend::release_objects() {
    calls_.push_back("release_objects");
    if (in_frame_) violation("objects released inside a frame");
    decoder_made_ = false;
    codec_.reset();
    surfaces_.clear();
    views_.clear();
    count_ = 0;
}

DeviceStatus FakeDecoderBackend::begin_frame(uint32_t surface) {
    if (in_frame_) violation("begin_frame inside a frame");
    if (surface >= views_.size() || !views_[surface])
        violation(fmt::format("begin_frame on surface {} without a view", surface));
    if (auto hr = scripted("begin_frame"); !hr) return hr;
    writable(surface, "begin_frame");
    in_frame_ = true;
    frames_.push_back(Frame{surface, {}, {}, false});
    return {};
}

DeviceResult<std::span<uint8_t>> FakeDecoderBackend::get_buffer(DecoderBufferType type) {
    const std::string name = fmt::format("get_buffer:{}", static_cast<uint32_t>(type));
    if (!in_frame_) violation(name + " outside a frame");
    if (open_buffers_.contains(type)) violation(name + " while it is held");
    if (auto hr = scripted(name); !hr) return std::unexpected(hr.error());
    // The exact size: a write past it is a heap overflow the sanitizer reports.
    Bytes& buffer = open_buffers_[type];
    buffer.assign(buffer_sizes[type], 0xCD);
    return std::span<uint8_t>(buffer.data(), buffer.size());
}

DeviceStatus FakeDecoderBackend::release_buffer(DecoderBufferType type) {
    const std::string name = fmt::format("release_buffer:{}", static_cast<uint32_t>(type));
    auto it = open_buffers_.find(type);
    if (it == open_buffers_.end()) {
        violation(name + " of a buffer not held");
    } else {
        if (!frames_.empty()) frames_.back().buffers[type] = std::move(it->second);
        open_buffers_.erase(it);
    }
    return scripted(name);
}

DeviceStatus FakeDecoderBackend::submit(std::span<const DecoderBufferDesc> buffers) {
    if (!in_frame_) violation("submit outside a frame");
    if (!open_buffers_.empty()) violation("submit while a buffer is held");
    if (auto hr = scripted("submit"); !hr) return hr;
    if (frames_.empty()) return {};
    Frame& frame = frames_.back();
    for (const DecoderBufferDesc& desc : buffers) {
        auto it = frame.buffers.find(desc.type);
        if (it == frame.buffers.end() || desc.data_size > it->second.size()) {
            violation(fmt::format("submitted buffer {} of {} bytes", static_cast<uint32_t>(desc.type), desc.data_size));
        }
        frame.submitted.push_back(desc);
    }
    check_submitted(frame);
    return {};
}

// What the adapter would read out of the submitted buffers: the picture parameters name only
// surfaces that exist and entries RefPicList has, and every slice lies inside the bitstream.
void FakeDecoderBackend::check_submitted(const Frame& frame) {
    auto submitted_size = [&](DecoderBufferType type) -> std::optional<uint32_t> {
        std::optional<uint32_t> size;
        for (const DecoderBufferDesc& desc : frame.submitted) {
            if (desc.type == type) size = desc.data_size;
        }
        return size;
    };
    auto bytes_of = [&](DecoderBufferType type) -> ByteView {
        auto it = frame.buffers.find(type);
        const auto size = submitted_size(type);
        if (it == frame.buffers.end() || !size) return {};
        return ByteView(it->second).first(std::min<size_t>(*size, it->second.size()));
    };
    constexpr uint8_t kUnused = 0xFF;
    const ByteView params = bytes_of(DecoderBufferType::PictureParameters);
    if (params.size() >= 232) {
        if (params[6] != frame.surface)
            violation(fmt::format("CurrPic {} while decoding into surface {}", params[6], frame.surface));
        for (size_t i = 0; i < 15; ++i) {
            const uint8_t entry = params[124 + i];
            if (entry == kUnused) continue;
            const uint32_t surface = entry & 0x7Fu;
            if (surface >= count_) {
                violation(fmt::format("RefPicList[{}] names surface {} outside {} surfaces", i, surface, count_));
            } else if (surface == frame.surface) {
                violation(fmt::format("RefPicList[{}] names the surface being decoded", i));
            }
        }
        const char* names[] = {"RefPicSetStCurrBefore", "RefPicSetStCurrAfter", "RefPicSetLtCurr"};
        for (size_t list = 0; list < 3; ++list) {
            for (size_t i = 0; i < 8; ++i) {
                const uint8_t index = params[200 + 8 * list + i];
                if (index == kUnused) continue;
                if (index >= 15 || params[124 + index] == kUnused)
                    violation(fmt::format("{}[{}] = {} names no RefPicList entry", names[list], i, index));
            }
        }
    } else if (submitted_size(DecoderBufferType::PictureParameters)) {
        violation(fmt::format("picture parameters of {} bytes", params.size()));
    }
    const ByteView control = bytes_of(DecoderBufferType::SliceControl);
    const uint64_t bitstream = submitted_size(DecoderBufferType::Bitstream).value_or(0);
    for (size_t at = 0; at + 10 <= control.size(); at += 10) {
        const uint64_t location = uint64_t{control[at]} | uint64_t{control[at + 1]} << 8 |
                                  uint64_t{control[at + 2]} << 16 | uint64_t{control[at + 3]} << 24;
        const uint64_t bytes = uint64_t{control[at + 4]} | uint64_t{control[at + 5]} << 8 |
                               uint64_t{control[at + 6]} << 16 | uint64_t{control[at + 7]} << 24;
        if (location + bytes > bitstream)
            violation(fmt::format("slice {} at {} of {} bytes past the {}-byte bitstream", at / 10, location, bytes,
                                  bitstream));
    }
}

DeviceStatus FakeDecoderBackend::end_frame() {
    if (!in_frame_) violation("end_frame without begin_frame");
    in_frame_ = false;
    if (!frames_.empty()) frames_.back().ended = true;
    if (auto hr = scripted("end_frame"); !hr) return hr;
    if (frames_.empty()) return {};
    Frame& frame = frames_.back();
    if (!pictures_) return {};
    for (const DecoderBufferDesc& desc : frame.submitted) {
        if (desc.type != DecoderBufferType::Bitstream) continue;
        const Bytes& bits = frame.buffers[desc.type];
        decode_into(frame.surface, ByteView(bits).first(std::min<size_t>(desc.data_size, bits.size())));
    }
    return {};
}

void FakeDecoderBackend::decode_into(uint32_t surface, ByteView bitstream) {
    if (!codec_) {
        codec_ = std::make_unique<Codec>();
        if (const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC)) {
            codec_->context = avcodec_alloc_context3(codec);
            codec_->context->thread_count = 1;
            codec_->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
            if (avcodec_open2(codec_->context, codec, nullptr) < 0) avcodec_free_context(&codec_->context);
            codec_->frame = av_frame_alloc();
            codec_->packet = av_packet_alloc();
        }
    }
    if (!codec_ || !codec_->context || surface >= surfaces_.size()) return;
    Bytes input = std::move(headers_);
    headers_.clear();
    input.insert(input.end(), bitstream.begin(), bitstream.end());
    if (av_new_packet(codec_->packet, static_cast<int>(input.size())) < 0) return;
    std::memcpy(codec_->packet->data, input.data(), input.size());
    const int sent = avcodec_send_packet(codec_->context, codec_->packet);
    av_packet_unref(codec_->packet);
    if (sent < 0) return;
    while (avcodec_receive_frame(codec_->context, codec_->frame) == 0) {
        AVFrame* f = codec_->frame;
        if (f->format == AV_PIX_FMT_YUV420P && f->width > 0 && f->height > 0 &&
            static_cast<uint32_t>(f->width) <= width_ && static_cast<uint32_t>(f->height) <= height_) {
            Bytes& out = pixels(surface);
            const size_t w = static_cast<size_t>(f->width), h = static_cast<size_t>(f->height);
            for (size_t y = 0; y < h; ++y) {
                std::memcpy(out.data() + y * width_, f->data[0] + y * static_cast<size_t>(f->linesize[0]), w);
            }
            uint8_t* chroma = out.data() + size_t{width_} * height_;
            for (size_t y = 0; y < h / 2; ++y) {
                for (size_t x = 0; x < w / 2; ++x) {
                    chroma[y * width_ + 2 * x] = f->data[1][y * static_cast<size_t>(f->linesize[1]) + x];
                    chroma[y * width_ + 2 * x + 1] = f->data[2][y * static_cast<size_t>(f->linesize[2]) + x];
                }
            }
            ++pictures_made_;
        }
        av_frame_unref(f);
    }
}

void FakeDecoderBackend::copy_surface(uint32_t dst, uint32_t src) {
    calls_.push_back(fmt::format("copy_surface:{}:{}", dst, src));
    copies_.emplace_back(dst, src);
    if (in_frame_) violation("copy_surface inside a frame");
    if (src >= surfaces_.size()) {
        violation(fmt::format("copy from surface {} outside {} surfaces", src, count_));
        return;
    }
    if (!writable(dst, "copy_surface")) return;
    pixels(dst) = pixels(src);
}

uintptr_t FakeDecoderBackend::surface_array_id() const { return reinterpret_cast<uintptr_t>(this); }

std::optional<SurfacePlanes> FakeDecoderBackend::surface_planes(uint32_t surface) {
    if (surface >= surfaces_.size()) return std::nullopt;
    const Bytes& s = pixels(surface);
    return SurfacePlanes{s.data(), s.data() + size_t{width_} * height_, width_};
}

DeviceResult<bool> FakeDecoderBackend::gpu_idle() {
    calls_.push_back("gpu_idle");
    return gpu_query ? gpu_query() : true;
}

}  // namespace vesko
