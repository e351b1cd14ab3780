#include "core/hevc/hevc_bitstream.h"

#include <algorithm>

namespace vesko {

namespace {

std::unexpected<Error> truncated() { return fail(std::string(kTruncatedHeader), ErrorKind::InvalidData); }

template <class T>
std::unexpected<Error> out_of_range(std::string_view name, T value) {
    return fail(fmt::format("{} out of range ({})", name, value), ErrorKind::InvalidData);
}

}  // namespace

std::vector<ByteView> split_annexb(ByteView stream) {
    std::vector<ByteView> units;
    const size_t len = stream.size();
    if (len < 3) return units;

    // The byte two ahead decides the step: above 1 no prefix can end at or
    // before it, so three positions are skipped at once.
    std::vector<size_t> prefixes;
    prefixes.reserve(8);
    size_t p = 0;
    while (p + 2 < len) {
        const uint8_t third = stream[p + 2];
        if (third > 1) {
            p += 3;
        } else if (third == 0) {
            p += 1;
        } else if (stream[p] == 0 && stream[p + 1] == 0) {
            prefixes.push_back(p);
            p += 3;
        } else {
            p += 1;
        }
    }

    units.reserve(prefixes.size());
    for (size_t k = 0; k < prefixes.size(); ++k) {
        const size_t start = prefixes[k] + 3;
        size_t end = k + 1 < prefixes.size() ? prefixes[k + 1] : len;
        // The zero before a four-byte start code, and trailing_zero_8bits.
        while (end > start && stream[end - 1] == 0) --end;
        if (end - start >= kNalHeaderBytes) units.push_back(stream.subspan(start, end - start));
    }
    return units;
}

Bytes unescape_rbsp(ByteView nal, std::optional<size_t> limit, size_t header_bytes) {
    Bytes rbsp;
    if (nal.size() <= header_bytes) return rbsp;
    const size_t payload = nal.size() - header_bytes;
    const size_t cap = limit ? std::min(payload, *limit) : payload;
    rbsp.reserve(cap);
    unsigned zeros = 0;
    for (size_t i = header_bytes; i < nal.size() && rbsp.size() < cap; ++i) {
        const uint8_t byte = nal[i];
        if (byte == 0x03 && zeros >= 2) {
            zeros = 0;
            continue;
        }
        rbsp.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return rbsp;
}

Result<uint32_t> BitReader::read_bits(uint32_t n) {
    // Callers pass syntax widths; a wider read is a bug in the parser itself.
    VESKO_ASSERT(n <= 32);
    if (n == 0) return 0;
    if (total_bits_ - pos_ < n) {
        pos_ = total_bits_;
        return truncated();
    }
    uint32_t value = 0;
    for (uint32_t i = 0; i < n; ++i) value = (value << 1) | (bit_at(pos_++) ? 1u : 0u);
    return value;
}

Result<bool> BitReader::read_flag() {
    if (pos_ >= total_bits_) return truncated();
    return bit_at(pos_++);
}

Result<uint32_t> BitReader::read_ue() {
    uint32_t leading_zeros = 0;
    for (;;) {
        if (pos_ >= total_bits_) return truncated();
        if (bit_at(pos_++)) break;
        if (++leading_zeros == 32) return fail(std::string(kBadExpGolomb), ErrorKind::InvalidData);
    }
    auto suffix = read_bits(leading_zeros);
    if (!suffix) return suffix;
    const uint64_t value = (uint64_t{1} << leading_zeros) - 1 + *suffix;
    return static_cast<uint32_t>(std::min<uint64_t>(value, 0xFFFFFFFF));
}

Status BitReader::skip_bits(uint64_t n) {
    if (n > total_bits_ - pos_) {
        pos_ = total_bits_;
        return truncated();
    }
    pos_ += n;
    return {};
}

Result<uint32_t> BitReader::read_ue_max(uint32_t max, std::string_view name) {
    auto value = read_ue();
    if (value && *value > max) return out_of_range(name, *value);
    return value;
}

Result<int32_t> BitReader::read_se_range(int32_t min, int32_t max, std::string_view name) {
    auto k = read_ue();
    if (!k) return std::unexpected(std::move(k.error()));
    // Table 9-3: 1, 2, 3, 4, ... map to 1, -1, 2, -2, ...; k ≤ 2^32 − 2 keeps both in i32.
    const int64_t wide = (*k & 1) ? (int64_t{*k} + 1) / 2 : -(int64_t{*k} / 2);
    const auto value = static_cast<int32_t>(wide);
    if (value < min || value > max) return out_of_range(name, value);
    return value;
}

}  // namespace vesko
