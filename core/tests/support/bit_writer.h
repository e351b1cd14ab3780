// Writes HEVC (and H.264) syntax elements MSB first, for tests that build parameter sets and slice
// headers by hand, and wraps them as NAL units with emulation prevention in place.
#pragma once

#include <cstdint>

#include "core/base/bytes.h"

namespace vesko::testing {

class BitWriter {
public:
    void bits(uint64_t value, uint32_t count);
    void flag(bool value) { bits(value ? 1 : 0, 1); }
    void ue(uint64_t value);
    void se(int64_t value);
    // rbsp_trailing_bits() or byte_alignment(): a one, then zeros to the byte.
    void trailing();
    uint64_t position() const { return position_; }
    // What was written, unescaped; a partial last byte is padded with zeros.
    const Bytes& rbsp() const { return bytes_; }
    // The NAL unit (no start code): its two-byte header, then the escaped payload.
    Bytes nal(uint8_t type, uint8_t temporal_id = 0) const;
    // The escaped payload behind a header of the caller's (an H.264 NAL unit's one byte).
    Bytes behind_header(Bytes header) const;

private:
    Bytes bytes_;
    uint64_t position_ = 0;
};

}  // namespace vesko::testing
