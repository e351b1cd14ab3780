#include "core/base/base64.h"

namespace vesko {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of an alphabet character, or none.
std::optional<uint32_t> sextet(char c) {
    const size_t at = kAlphabet.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    return static_cast<uint32_t>(at);
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t left = bytes.size() - i;
        uint32_t group = uint32_t{bytes[i]} << 16;
        if (left > 1) group |= uint32_t{bytes[i + 1]} << 8;
        if (left > 2) group |= bytes[i + 2];
        text += kAlphabet[(group >> 18) & 0x3F];
        text += kAlphabet[(group >> 12) & 0x3F];
        text += left > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=';
        text += left > 2 ? kAlphabet[group & 0x3F] : '=';
    }
    return text;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3 + 3);
    uint32_t bits = 0;
    unsigned bit_count = 0;
    size_t at = 0;
    for (; at < text.size(); ++at) {
        const auto value = sextet(text[at]);
        if (!value) break;
        bits = (bits << 6) | *value;
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            bytes.push_back(static_cast<uint8_t>(bits >> bit_count));
            bits &= (1u << bit_count) - 1;
        }
    }
    // Two or four bits left over stand for one or two '='; six mean a lone last character.
    if (bit_count > 4 || bits != 0) return std::nullopt;
    for (unsigned padding = bit_count / 2; padding > 0; --padding, ++at) {
        if (at >= text.size() || text[at] != '=') return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    return bytes;
}

}  // namespace vesko
