#include "core/tests/support/bit_writer.h"

namespace vesko::testing {

void BitWriter::bits(uint64_t value, uint32_t count) {
    for (uint32_t i = count; i-- > 0;) {
        if (position_ % 8 == 0) bytes_.push_back(0);
        if ((value >> i) & 1) bytes_.back() = static_cast<uint8_t>(bytes_.back() | (0x80u >> (position_ % 8)));
        ++position_;
    }
}

void BitWriter::ue(uint64_t value) {
    const uint64_t coded = value + 1;
    uint32_t length = 0;
    while ((coded >> length) > 1) ++length;
    bits(0, length);
    bits(coded, length + 1);
}

void BitWriter::se(int64_t value) {
    ue(value > 0 ? 2 * static_cast<uint64_t>(value) - 1 : 2 * static_cast<uint64_t>(-value));
}

void BitWriter::trailing() {
    flag(true);
    while (position_ % 8 != 0) flag(false);
}

Bytes BitWriter::nal(uint8_t type, uint8_t temporal_id) const {
    return behind_header({static_cast<uint8_t>(type << 1), static_cast<uint8_t>(temporal_id + 1)});
}

Bytes BitWriter::behind_header(Bytes header) const {
    Bytes out = std::move(header);
    int zeros = 0;
    for (uint8_t b : bytes_) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

}  // namespace vesko::testing
