#include "client/src/host/handshake_guards.h"

#include <algorithm>
#include <limits>

namespace vesko {

bool PasswordThrottle::lapsed(const Record& record, uint64_t now_us) {
    return now_us >= record.last_wrong_us && now_us - record.last_wrong_us >= kLapseUs;
}

uint64_t PasswordThrottle::delay_us(uint32_t ipv4, uint64_t now_us) {
    std::lock_guard lock(mutex_);
    const auto it = records_.find(ipv4);
    if (it == records_.end() || lapsed(it->second, now_us) || it->second.wrong <= kFreeAttempts) return 0;
    const uint32_t doublings = std::min<uint32_t>(it->second.wrong - kFreeAttempts - 1, 5);
    return std::min(kFirstDelayUs << doublings, kMaxDelayUs);
}

void PasswordThrottle::record_wrong(uint32_t ipv4, uint64_t now_us) {
    std::lock_guard lock(mutex_);
    std::erase_if(records_, [&](const auto& entry) { return entry.first != ipv4 && lapsed(entry.second, now_us); });
    Record& record = records_[ipv4];
    if (record.wrong != 0 && lapsed(record, now_us)) record.wrong = 0;
    if (record.wrong < std::numeric_limits<uint32_t>::max()) ++record.wrong;
    record.last_wrong_us = now_us;
}

void HandshakeLimiter::Slot::release() {
    if (!limiter_) return;
    {
        std::lock_guard lock(limiter_->mutex_);
        --limiter_->total_;
        const auto it = limiter_->per_address_.find(ipv4_);
        if (it != limiter_->per_address_.end() && --it->second == 0) limiter_->per_address_.erase(it);
    }
    limiter_.reset();
}

std::optional<HandshakeLimiter::Slot> HandshakeLimiter::try_acquire(const std::shared_ptr<HandshakeLimiter>& limiter,
                                                                    uint32_t ipv4) {
    std::lock_guard lock(limiter->mutex_);
    if (limiter->total_ >= kMaxTotal) return std::nullopt;
    uint32_t& from_address = limiter->per_address_[ipv4];
    if (from_address >= kMaxPerAddress) return std::nullopt;
    ++from_address;
    ++limiter->total_;
    return Slot(limiter, ipv4);
}

uint32_t HandshakeLimiter::in_progress() const {
    std::lock_guard lock(mutex_);
    return total_;
}

}  // namespace vesko
