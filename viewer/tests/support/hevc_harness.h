// The built-in HEVC decoder over the recording backend, and readers for the little-endian
// byte images (PicParams and the rest) it hands that backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/base/bytes.h"
#include "platform/fake/fake_decoder_backend.h"
#include "viewer/decode/hevc_decoder.h"

namespace vesko::testing {

struct HevcHarness {
    std::shared_ptr<FakeDecoderBackend> fake = std::make_shared<FakeDecoderBackend>();
    BuiltinHevcDecoder decoder;

    // A 1920x1080 decoder; the backend flags any write to a surface a picture still holds.
    HevcHarness();
    HevcHarness(const HevcHarness&) = delete;  // the backend's surface check points at this one
    HevcHarness& operator=(const HevcHarness&) = delete;
    // One access unit; its parameter sets also go to the backend for the pictures it makes.
    Result<std::optional<BuiltinPicture>> decode(ByteView unit);
};

uint32_t le32(const Bytes& b, size_t at);
uint16_t le16(const Bytes& b, size_t at);

}  // namespace vesko::testing
