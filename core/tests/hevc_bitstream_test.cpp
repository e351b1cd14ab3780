// Annex B splitting, emulation-prevention removal and the RBSP bit reader,
// over hand-built byte tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/hevc/hevc_bitstream.h"

using namespace vesko;

namespace {

std::vector<Bytes> units_of(const Bytes& stream) {
    std::vector<Bytes> out;
    for (ByteView unit : split_annexb(stream)) out.emplace_back(unit.begin(), unit.end());
    return out;
}

// "0100 1" → bytes, most significant bit first, the last byte padded with `pad` bits.
Bytes bits_of(const std::string& text, bool pad = false) {
    Bytes out;
    unsigned used = 8;
    for (char c : text) {
        if (c != '0' && c != '1') continue;
        if (used == 8) {
            out.push_back(pad ? 0xFF : 0x00);
            used = 0;
        }
        const uint8_t mask = static_cast<uint8_t>(0x80 >> used++);
        out.back() = static_cast<uint8_t>(c == '1' ? out.back() | mask : out.back() & ~mask);
    }
    return out;
}

TEST(SplitAnnexB, CutsAtStartCodesAndTrimsTrailingZeros) {
    struct Case {
        const char* what;
        Bytes stream;
        std::vector<Bytes> units;
    };
    const Case cases[] = {
        {"four- and three-byte start codes",
         {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 1, 0x42, 0x01},
         {{0x40, 0x01, 0x0C}, {0x42, 0x01}}},
        {"a one-byte unit is dropped", {0, 0, 1, 0x40, 0, 0, 1, 0x42, 0x01}, {{0x42, 0x01}}},
        {"trailing zeros trimmed", {0, 0, 1, 0x26, 0x01, 0xAF, 0, 0}, {{0x26, 0x01, 0xAF}}},
        {"all zeros", Bytes(16, 0), {}},
        {"two bytes", {0, 1}, {}},
        {"empty", {}, {}},
        {"start code at the very end", {0x26, 0x01, 0, 0, 1}, {}},
        {"bytes before the first start code are not a unit",
         {0x26, 0x01, 0xAF, 0x55, 0, 0, 1, 0x02, 0x01, 0x80},
         {{0x02, 0x01, 0x80}}},
        {"a 00 00 02 inside a unit is no start code",
         {0, 0, 1, 0x02, 0x01, 0, 0, 2, 0x10},
         {{0x02, 0x01, 0, 0, 2, 0x10}}},
        {"a unit of only zeros is dropped", {0, 0, 1, 0, 0, 0, 0, 0, 1, 0x42, 0x01, 0x01}, {{0x42, 0x01, 0x01}}},
    };
    for (const auto& c : cases) EXPECT_EQ(units_of(c.stream), c.units) << c.what;
}

TEST(SplitAnnexB, ViewsBorrowTheStream) {
    const Bytes stream = {0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 0, 1, 0x42, 0x01, 0x07};
    const auto units = split_annexb(stream);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].data(), stream.data() + 3);
    EXPECT_EQ(units[1].data(), stream.data() + 10);
    EXPECT_EQ(nal_unit_type(units[0]), 32);
    EXPECT_EQ(nal_unit_type(units[1]), 33);
    EXPECT_EQ(nuh_temporal_id_plus1(units[1]), 1);
}

TEST(UnescapeRbsp, DropsEmulationPreventionBytes) {
    struct Case {
        Bytes payload;
        Bytes rbsp;
    };
    const Case cases[] = {
        {{0, 0, 3, 1}, {0, 0, 1}},
        {{0, 0, 3, 3}, {0, 0, 3}},  // the zero count restarts after a dropped byte
        {{0, 0, 0, 3}, {0, 0, 0}},
        {{0, 3, 0, 3}, {0, 3, 0, 3}},  // a 03 after a single zero stays
        {{0, 0, 3, 0, 0, 3, 0}, {0, 0, 0, 0, 0}},
        {{0x12, 0x34}, {0x12, 0x34}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        Bytes nal = {0x42, 0x01};
        nal.insert(nal.end(), c.payload.begin(), c.payload.end());
        EXPECT_EQ(unescape_rbsp(nal), c.rbsp) << ::testing::PrintToString(c.payload);
    }
    EXPECT_TRUE(unescape_rbsp(Bytes{0x42}).empty());
    EXPECT_TRUE(unescape_rbsp(ByteView{}).empty());
}

TEST(UnescapeRbsp, StopsAtTheLimit) {
    Bytes nal = {0x02, 0x01};
    for (int i = 0; i < 5000; ++i) nal.insert(nal.end(), {0, 0, 3});
    const Bytes head = unescape_rbsp(nal, kSliceHeaderRbspBytes);
    EXPECT_EQ(head, Bytes(kSliceHeaderRbspBytes, 0));
    EXPECT_EQ(unescape_rbsp(nal, 0), Bytes{});
    EXPECT_EQ(unescape_rbsp(Bytes{0x02, 0x01, 7, 8}, 100), (Bytes{7, 8}));
}

TEST(BitReader, ReadsFixedWidthFieldsMostSignificantFirst) {
    const Bytes data = {0xA5, 0x0F, 0xFF, 0x00, 0x81};
    BitReader r(data);
    EXPECT_EQ(r.read_bits(0).value(), 0u);
    EXPECT_EQ(r.read_bits(3).value(), 0b101u);
    EXPECT_EQ(r.read_flag().value(), false);
    EXPECT_EQ(r.read_bits(12).value(), 0b0101'0000'1111u);
    EXPECT_EQ(r.read_bits(24).value(), 0xFF0081u);
    EXPECT_EQ(r.position(), 40u);
    EXPECT_EQ(r.read_flag().error().message(), "truncated header");

    BitReader whole(data);
    EXPECT_EQ(whole.read_bits(32).value(), 0xA50FFF00u);
    EXPECT_EQ(whole.read_bits(9).error().message(), "truncated header");
}

TEST(BitReader, EmptyBufferAndSkips) {
    BitReader empty{ByteView{}};
    EXPECT_EQ(empty.read_bits(0).value(), 0u);
    EXPECT_EQ(empty.read_flag().error().message(), "truncated header");
    EXPECT_EQ(BitReader{ByteView{}}.read_ue().error().message(), "truncated header");

    const Bytes two = {0x00, 0x01};
    BitReader r(two);
    ASSERT_TRUE(r.skip_bits(15));
    EXPECT_EQ(r.read_flag().value(), true);
    ASSERT_TRUE(r.skip_bits(0));
    EXPECT_EQ(r.read_flag().error().message(), "truncated header");

    BitReader end(two);
    EXPECT_TRUE(end.skip_bits(16));
    EXPECT_EQ(end.read_flag().error().message(), "truncated header");
    BitReader past(two);
    EXPECT_EQ(past.skip_bits(17).error().message(), "truncated header");
    BitReader huge(two);
    EXPECT_EQ(huge.skip_bits(UINT64_MAX).error().message(), "truncated header");
}

TEST(BitReader, ExpGolombCodes) {
    struct Case {
        std::string bits;
        Result<uint32_t> value;
    };
    const std::string zeros31(31, '0');
    const std::string ones31(31, '1');
    const Case cases[] = {
        {"1", 0u},
        {"010", 1u},
        {"011", 2u},
        {"00100", 3u},
        {"0001000", 7u},
        {"000011111", 30u},
        {zeros31 + "1" + zeros31, 0x7FFFFFFFu},
        {zeros31 + "1" + ones31, 4'294'967'294u},
        {zeros31 + "0", fail("bad exp-Golomb code")},
        {"0000", fail("truncated header")},      // the prefix runs off the end
        {"00000001", fail("truncated header")},  // the suffix runs off the end
    };
    for (const auto& c : cases) {
        const Bytes data = bits_of(c.bits);
        const auto got = BitReader(data).read_ue();
        ASSERT_EQ(got.has_value(), c.value.has_value()) << c.bits;
        if (got)
            EXPECT_EQ(*got, *c.value) << c.bits;
        else
            EXPECT_EQ(got.error().message(), c.value.error().message()) << c.bits;
    }
    // The prefix and suffix are taken from the bits around them, not from byte boundaries.
    const Bytes packed = bits_of("1 010 011 00100 0001000", true);
    BitReader r(packed);
    for (uint32_t want : {0u, 1u, 2u, 3u, 7u}) EXPECT_EQ(r.read_ue().value(), want);
}

TEST(BitReader, RangeCheckedCodes) {
    // se(v) from k = 1, 2, 3, 4, 0: 1, -1, 2, -2, 0.
    const Bytes data = bits_of("010 011 00100 00101 1", true);
    BitReader r(data);
    for (int32_t want : {1, -1, 2, -2, 0}) EXPECT_EQ(r.read_se_range(-2, 2, "x").value(), want);

    const Bytes five = bits_of("00110");  // k = 5 → +3, ue 5
    EXPECT_EQ(BitReader(five).read_ue_max(4, "num_things").error().message(), "num_things out of range (5)");
    EXPECT_EQ(BitReader(five).read_ue_max(5, "num_things").value(), 5u);
    EXPECT_EQ(BitReader(five).read_se_range(-3, 2, "offset").error().message(), "offset out of range (3)");
    const Bytes six = bits_of("00111");  // k = 6 → -3
    EXPECT_EQ(BitReader(six).read_se_range(-2, 2, "offset").error().message(), "offset out of range (-3)");

    // The largest code maps into i32 without overflow.
    const Bytes largest = bits_of(std::string(31, '0') + "1" + std::string(31, '1'));
    EXPECT_EQ(BitReader(largest).read_se_range(INT32_MIN, INT32_MAX, "x").value(), -2147483647);
    EXPECT_EQ(BitReader(Bytes{0, 0}).read_ue_max(9, "x").error().message(), "truncated header");
}

}  // namespace
