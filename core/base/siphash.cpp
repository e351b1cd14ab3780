#include "core/base/siphash.h"

#include <bit>
#include <cstddef>

namespace vesko {

namespace {

struct SipState {
    uint64_t v0, v1, v2, v3;

    explicit SipState(SipKey key)
        : v0(key.k0 ^ 0x736f6d6570736575),
          v1(key.k1 ^ 0x646f72616e646f6d),
          v2(key.k0 ^ 0x6c7967656e657261),
          v3(key.k1 ^ 0x7465646279746573) {}

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    void compress(uint64_t m, int rounds) {
        v3 ^= m;
        for (int i = 0; i < rounds; ++i) round();
        v0 ^= m;
    }
};

uint64_t load_le(const uint8_t* p, size_t n) {
    uint64_t value = 0;
    for (size_t i = 0; i < n; ++i) value |= uint64_t{p[i]} << (8 * i);
    return value;
}

uint64_t siphash(SipKey key, std::span<const uint8_t> data, int c_rounds, int d_rounds) {
    SipState s(key);
    const size_t whole = data.size() & ~size_t{7};
    for (size_t i = 0; i < whole; i += 8) s.compress(load_le(data.data() + i, 8), c_rounds);
    // The last word carries the remaining bytes and, in its top byte, the length mod 256.
    const uint64_t last = load_le(data.data() + whole, data.size() - whole) | (uint64_t{data.size() & 0xff} << 56);
    s.compress(last, c_rounds);
    s.v2 ^= 0xff;
    for (int i = 0; i < d_rounds; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

uint64_t siphash13(SipKey key, std::span<const uint8_t> data) { return siphash(key, data, 1, 3); }

uint64_t siphash24(SipKey key, std::span<const uint8_t> data) { return siphash(key, data, 2, 4); }

}  // namespace vesko
