// The ports of one host: TCP control on P, media on UDP P + 1, discovery on UDP P + 2.
#pragma once

#include <cstdint>

namespace vesko {

inline constexpr uint16_t kDefaultControlPort = 47800;
// The highest P that leaves room for both UDP ports above it.
inline constexpr uint16_t kMaxControlPort = 65533;

}  // namespace vesko
