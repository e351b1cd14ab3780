// Base64 with the standard alphabet and padding (RFC 4648 section 4), as the configuration
// file stores sealed passwords.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesko {

std::string base64_encode(std::span<const uint8_t> bytes);

// The bytes text encodes, or none when text is not exactly one canonical encoding: a
// character outside the alphabet, missing or extra padding, a lone last character, or
// leftover bits that are not zero.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace vesko
