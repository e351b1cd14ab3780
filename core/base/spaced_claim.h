// A rate limit that several threads may hit at once, kept in one atomic time stamp.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/base/saturate.h"

namespace vesko {

// Stores now_us in `last` when no claim is on record (0) or the last one is at least
// spacing_us old, and says whether this caller stored it: of callers racing for the
// same slot exactly one wins. A time stamp of 0 is stored as 1, since 0 means "none".
inline bool claim_if_spaced(std::atomic<uint64_t>& last, uint64_t now_us, uint64_t spacing_us) {
    const uint64_t now = now_us == 0 ? 1 : now_us;
    uint64_t seen = last.load();
    for (;;) {
        if (seen != 0 && sat_sub(now, seen) < spacing_us) return false;
        // On failure `seen` holds the value another caller stored meanwhile.
        if (last.compare_exchange_weak(seen, now)) return true;
    }
}

}  // namespace vesko
