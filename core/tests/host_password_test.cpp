#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/config/host_password.h"

using namespace vesko;

namespace {

bool six_ascii_digits(const std::string& s) {
    if (s.size() != 6) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

TEST(HostPassword, IsAlwaysSixDigits) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string password = new_host_password();
        ASSERT_TRUE(six_ascii_digits(password)) << password;
        seen.insert(password);
    }
    // 2000 draws from a million values: a handful of repeats at most.
    EXPECT_GT(seen.size(), 1900u);
}

TEST(HostPassword, SixDigitsKeepsLeadingZeros) {
    struct Case {
        uint64_t hash;
        const char* text;
    };
    const Case cases[] = {
        {0, "000000"},         {7, "000007"},         {99'999, "099999"},     {100'000, "100000"},
        {1'000'000, "000000"}, {3'000'042, "000042"}, {UINT64_MAX, "551615"},
    };
    for (const auto& c : cases) EXPECT_EQ(six_digits(c.hash), c.text) << c.hash;
}

TEST(HostPassword, DrawsOnOneThreadNeverShareKeys) {
    const SipKey a = next_thread_keys();
    const SipKey b = next_thread_keys();
    EXPECT_EQ(b.k0, a.k0 + 1);
    EXPECT_EQ(b.k1, a.k1);

    // The same nanosecond under the two keys hashes differently.
    const auto same_instant = unix_nanos_le(1'700'000'000, 123'456'789);
    EXPECT_NE(siphash13(a, same_instant), siphash13(b, same_instant));
}

TEST(HostPassword, ThreadsHaveTheirOwnKeys) {
    const SipKey here = next_thread_keys();
    SipKey there;
    std::thread([&] { there = next_thread_keys(); }).join();
    EXPECT_FALSE(here.k0 == there.k0 && here.k1 == there.k1);
    // The other thread's draw did not move this thread's keys.
    EXPECT_EQ(next_thread_keys().k0, here.k0 + 1);
}

TEST(HostPassword, UnixNanosAreA128BitLittleEndianCount) {
    using Bytes = std::array<uint8_t, 16>;
    EXPECT_EQ(unix_nanos_le(0, 0), Bytes{});
    EXPECT_EQ(unix_nanos_le(-1, 999'999'999), Bytes{});  // before 1970
    EXPECT_EQ(unix_nanos_le(-5, 0), Bytes{});
    EXPECT_EQ(unix_nanos_le(1, 5), (Bytes{0x05, 0xca, 0x9a, 0x3b}));  // 1,000,000,005
    // 2^63 - 1 seconds needs more than 64 bits of nanoseconds:
    // (2^63 - 1) * 10^9 = 0x1dcd64ff_ffffffff_c4653600.
    EXPECT_EQ(unix_nanos_le(INT64_MAX, 0),
              (Bytes{0x00, 0x36, 0x65, 0xc4, 0xff, 0xff, 0xff, 0xff, 0xff, 0x64, 0xcd, 0x1d, 0x00, 0x00, 0x00, 0x00}));
}
