// SipHash (Aumasson and Bernstein): a keyed 64-bit hash of a byte string.
#pragma once

#include <cstdint>
#include <span>

namespace vesko {

struct SipKey {
    uint64_t k0 = 0;
    uint64_t k1 = 0;
};

// SipHash-1-3: one compression round per word, three finalisation rounds.
uint64_t siphash13(SipKey key, std::span<const uint8_t> data);

// SipHash-2-4, the variant of the reference paper.
uint64_t siphash24(SipKey key, std::span<const uint8_t> data);

}  // namespace vesko
