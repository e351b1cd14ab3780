// The six-digit password this PC's host role asks viewers for.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/base/siphash.h"

namespace vesko {

// Six random decimal digits: the system time hashed with SipHash-1-3 under the
// calling thread's random keys.
std::string new_host_password();

// The steps of new_host_password, open for tests.

// The calling thread's keys for one draw (16 bytes from getrandom() the first
// time); k0 then moves on by one, so no two draws of a thread share keys.
SipKey next_thread_keys();

// Nanoseconds since 1970-01-01 UTC as a 128-bit little-endian number; a time
// before 1970 gives 0.
std::array<uint8_t, 16> unix_nanos_le(int64_t seconds, int64_t nanoseconds);

// hash mod 1,000,000 as exactly six digits, zeros in front.
std::string six_digits(uint64_t hash);

}  // namespace vesko
