// The low-level tools of the built-in HEVC parser: cutting an Annex B byte
// stream into NAL units, removing emulation-prevention bytes, and reading RBSP
// fields (fixed-width, flags, Exp-Golomb codes) with range checks.
//
// Everything here works over borrowed bytes. Errors are plain texts without a
// prefix; the layer that meets them adds its own ("SPS: ", "slice header: ").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/panic.h"

namespace vesko {

inline constexpr std::string_view kTruncatedHeader = "truncated header";
inline constexpr std::string_view kBadExpGolomb = "bad exp-Golomb code";

// NAL unit types the decoder dispatches on (H.265 Table 7-1).
inline constexpr uint8_t kNalRaslN = 8;
inline constexpr uint8_t kNalRaslR = 9;
inline constexpr uint8_t kNalBlaWLp = 16;
inline constexpr uint8_t kNalIdrWRadl = 19;
inline constexpr uint8_t kNalIdrNLp = 20;
inline constexpr uint8_t kNalCraNut = 21;
inline constexpr uint8_t kNalIrapReserved23 = 23;
inline constexpr uint8_t kNalVps = 32;
inline constexpr uint8_t kNalSps = 33;
inline constexpr uint8_t kNalPps = 34;
inline constexpr uint8_t kNalAud = 35;
inline constexpr uint8_t kNalEos = 36;

inline constexpr size_t kNalHeaderBytes = 2;
// Only the slice segment header of a picture's first slice is read, and it
// always fits in this many RBSP bytes; the slice data is never unescaped.
inline constexpr size_t kSliceHeaderRbspBytes = 2048;

// A NAL unit view as split_annexb yields it always holds the two header bytes;
// these take such a view.
inline uint8_t nal_unit_type(ByteView nal) {
    VESKO_ASSERT(nal.size() >= kNalHeaderBytes);
    return static_cast<uint8_t>((nal[0] >> 1) & 63);
}
inline uint8_t nuh_temporal_id_plus1(ByteView nal) {
    VESKO_ASSERT(nal.size() >= kNalHeaderBytes);
    return static_cast<uint8_t>(nal[1] & 7);
}

// The NAL units of an Annex B byte stream, in stream order, without their start
// codes and trailing zero bytes; each view borrows `stream`. Bytes before the
// first start code and units shorter than a NAL unit header are left out.
std::vector<ByteView> split_annexb(ByteView stream);

// The RBSP of one NAL unit: the bytes after its two-byte header with every
// emulation_prevention_three_byte removed, at most `limit` bytes when given. An H.264
// unit's header is one byte (header_bytes 1).
Bytes unescape_rbsp(ByteView nal, std::optional<size_t> limit = std::nullopt, size_t header_bytes = kNalHeaderBytes);

// Reads RBSP fields most significant bit first. After the first error the
// position is meaningless and the reader is to be dropped.
class BitReader {
public:
    explicit BitReader(ByteView rbsp) : data_(rbsp), total_bits_(uint64_t{rbsp.size()} * 8) {}

    // n from 0 to 32; n = 0 gives 0 without looking at the buffer.
    Result<uint32_t> read_bits(uint32_t n);
    Result<bool> read_flag();
    // ue(v), H.265 clause 9.2: at most 31 leading zero bits.
    Result<uint32_t> read_ue();
    // A skip may end exactly at the end of the buffer.
    Status skip_bits(uint64_t n);
    // ue(v) no greater than max; else "{name} out of range ({value})".
    Result<uint32_t> read_ue_max(uint32_t max, std::string_view name);
    // se(v) within min ..= max; else "{name} out of range ({value})".
    Result<int32_t> read_se_range(int32_t min, int32_t max, std::string_view name);

    // Bits consumed since the start of the buffer.
    uint64_t position() const { return pos_; }

private:
    bool bit_at(uint64_t pos) const { return (data_[pos >> 3] >> (7 - (pos & 7))) & 1; }

    ByteView data_;
    uint64_t total_bits_;
    uint64_t pos_ = 0;  // never above total_bits_
};

}  // namespace vesko
