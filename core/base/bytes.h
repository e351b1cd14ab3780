// Owned bytes and a view of bytes: what every codec, parser and channel passes around.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vesko {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

}  // namespace vesko
