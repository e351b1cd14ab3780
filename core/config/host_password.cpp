#include "core/config/host_password.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <sys/random.h>

#include <fmt/format.h>

namespace vesko {

namespace {

__extension__ typedef __int128 int128;
__extension__ typedef unsigned __int128 uint128;

SipKey random_keys() {
    uint8_t bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Without the system's random source there is no secret to draw.
            std::fputs("getrandom failed: no random source for the host password keys\n", stderr);
            std::abort();
        }
        got += static_cast<size_t>(n);
    }
    SipKey key;
    for (int i = 0; i < 8; ++i) {
        key.k0 |= uint64_t{bytes[i]} << (8 * i);
        key.k1 |= uint64_t{bytes[8 + i]} << (8 * i);
    }
    return key;
}

}  // namespace

SipKey next_thread_keys() {
    thread_local SipKey keys = random_keys();
    const SipKey current = keys;
    keys.k0 += 1;  // unsigned: wraps
    return current;
}

std::array<uint8_t, 16> unix_nanos_le(int64_t seconds, int64_t nanoseconds) {
    std::array<uint8_t, 16> bytes{};
    const int128 total = int128(seconds) * 1'000'000'000 + nanoseconds;
    const uint128 nanos = total < 0 ? 0 : uint128(total);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(nanos >> (8 * i));
    return bytes;
}

std::string six_digits(uint64_t hash) { return fmt::format("{:06}", hash % 1'000'000); }

std::string new_host_password() {
    const SipKey keys = next_thread_keys();
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto time = unix_nanos_le(now.tv_sec, now.tv_nsec);
    return six_digits(siphash13(keys, time));
}

}  // namespace vesko
