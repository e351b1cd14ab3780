#include "viewer/tests/support/hevc_harness.h"

#include <gtest/gtest.h>

namespace vesko::testing {

HevcHarness::HevcHarness() {
    auto made = create_builtin_decoder(fake, 1920, 1080);
    EXPECT_TRUE(made.has_value());
    if (made) decoder = std::move(*made);
    fake->surface_held = [this](uint32_t s) {
        return s < decoder.markers.size() && decoder.markers[s].use_count() > 1;
    };
}

Result<std::optional<BuiltinPicture>> HevcHarness::decode(ByteView unit) {
    fake->note_parameter_sets(unit);
    return decode_builtin_access_unit(decoder, unit);
}

uint32_t le32(const Bytes& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

uint16_t le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

}  // namespace vesko::testing
