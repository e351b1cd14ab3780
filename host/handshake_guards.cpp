#include "host/handshake_guards.h"

#include <algorithm>
#include <limits>

#include <array>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "core/protocol/messages.h"
#include "core/protocol/wire.h"

namespace vesko {

namespace {

// A whole Hello frame waits in the connection's receive buffer: the viewer has delivered it,
// although a busy host has not read it yet.
bool hello_buffered(int fd) {
    std::array<uint8_t, kFrameHeaderBytes> header{};
    const ssize_t got = ::recv(fd, header.data(), header.size(), MSG_PEEK | MSG_DONTWAIT);
    if (got != static_cast<ssize_t>(header.size()) || header[4] != msg_type::kHello) return false;
    ByteReader r(header);
    const uint64_t frame_bytes = uint64_t{4} + r.get_u32().value_or(0);  // the length counts the type byte
    int buffered = 0;
    return ::ioctl(fd, FIONREAD, &buffered) == 0 && buffered >= 0 && static_cast<uint64_t>(buffered) >= frame_bytes;
}

}  // namespace

bool PasswordThrottle::lapsed(const Record& record, uint64_t now_us) {
    return now_us >= record.last_wrong_us && now_us - record.last_wrong_us >= kLapseUs;
}

uint64_t PasswordThrottle::delay_us(uint32_t ipv4, uint64_t now_us) {
    std::lock_guard lock(mutex_);
    const auto it = records_.find(ipv4);
    if (it == records_.end() || lapsed(it->second, now_us) || it->second.wrong < kFreeAttempts) return 0;
    const uint32_t doublings = std::min<uint32_t>(it->second.wrong - kFreeAttempts, 16);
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
        if (waiting_) {
            --limiter_->waiting_total_;
            const auto it = limiter_->waiting_per_address_.find(ipv4_);
            if (it != limiter_->waiting_per_address_.end() && --it->second == 0) {
                limiter_->waiting_per_address_.erase(it);
            }
        } else {
            limiter_->forget(id_, ipv4_);
        }
        if (!hello_) limiter_->remember_silent(ipv4_, limiter_->time_.now_us());
    }
    limiter_.reset();
}

void HandshakeLimiter::Slot::hello_delivered() {
    if (!limiter_ || hello_) return;
    hello_ = true;
    std::lock_guard lock(limiter_->mutex_);
    if (const auto it = limiter_->holders_.find(id_); it != limiter_->holders_.end()) it->second.hello = true;
}

bool HandshakeLimiter::Slot::start_waiting() {
    if (!limiter_) return false;
    if (waiting_) return true;
    {
        std::lock_guard lock(limiter_->mutex_);
        const bool held = limiter_->holders_.contains(id_);
        uint32_t& from_address = limiter_->waiting_per_address_[ipv4_];
        if (held && from_address < kMaxPerAddress && limiter_->waiting_total_ < kMaxTotal) {
            limiter_->forget(id_, ipv4_);
            ++from_address;
            ++limiter_->waiting_total_;
            waiting_ = true;
            return true;
        }
        if (from_address == 0) limiter_->waiting_per_address_.erase(ipv4_);
        limiter_->forget(id_, ipv4_);
    }
    limiter_.reset();
    return false;
}

void HandshakeLimiter::forget(uint64_t id, uint32_t ipv4) {
    // A handshake that gave way has been forgotten already.
    if (holders_.erase(id) == 0) return;
    const auto it = per_address_.find(ipv4);
    if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

bool HandshakeLimiter::past_grace(const Holder& holder, uint64_t now_us) {
    return !holder.hello && now_us >= holder.since_us && now_us - holder.since_us >= kHelloGraceUs;
}

bool HandshakeLimiter::left_silent_lately(uint32_t ipv4, uint64_t now_us) const {
    const auto it = silent_at_us_.find(ipv4);
    return it != silent_at_us_.end() && (now_us < it->second || now_us - it->second < kSilentMemoryUs);
}

void HandshakeLimiter::remember_silent(uint32_t ipv4, uint64_t now_us) {
    if (silent_at_us_.size() >= kMaxSilentRecords && !silent_at_us_.contains(ipv4)) {
        std::erase_if(silent_at_us_, [&](const auto& entry) { return !left_silent_lately(entry.first, now_us); });
    }
    if (silent_at_us_.size() >= kMaxSilentRecords && !silent_at_us_.contains(ipv4)) {
        silent_at_us_.erase(std::min_element(silent_at_us_.begin(), silent_at_us_.end(),
                                             [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    silent_at_us_[ipv4] = now_us;
}

HandshakeLimiter::Holders::iterator HandshakeLimiter::most_crowded_for(uint32_t ipv4) {
    uint32_t most = 0;
    for (const auto& [address, count] : per_address_) most = std::max(most, count);
    const auto own = per_address_.find(ipv4);
    const uint32_t newcomer = own == per_address_.end() ? 0 : own->second;
    if (most < newcomer + 2) return holders_.end();
    // Of several addresses holding the most, the one with the oldest handshake gives way.
    return std::find_if(holders_.begin(), holders_.end(),
                        [&](const auto& entry) { return per_address_.at(entry.second.ipv4) == most; });
}

template <class Pred>
HandshakeLimiter::Holders::iterator HandshakeLimiter::oldest_without_hello(Pred gives_way) {
    for (auto it = holders_.begin(); it != holders_.end(); ++it) {
        Holder& holder = it->second;
        if (holder.hello || !gives_way(holder)) continue;
        if (hello_buffered(holder.connection.fd())) {
            holder.hello = true;
            continue;
        }
        return it;
    }
    return holders_.end();
}

HandshakeLimiter::Holders::iterator HandshakeLimiter::oldest_overdue(uint64_t now_us) {
    return oldest_without_hello([&](const Holder& holder) { return past_grace(holder, now_us); });
}

HandshakeLimiter::Holders::iterator HandshakeLimiter::oldest_of_silent_address(uint64_t now_us) {
    return oldest_without_hello([&](const Holder& holder) { return left_silent_lately(holder.ipv4, now_us); });
}

HandshakeLimiter::Holders::iterator HandshakeLimiter::victim_for(uint32_t ipv4, uint64_t now_us) {
    if (auto victim = most_crowded_for(ipv4); victim != holders_.end()) return victim;
    if (auto victim = oldest_overdue(now_us); victim != holders_.end()) return victim;
    if (left_silent_lately(ipv4, now_us)) return holders_.end();
    return oldest_of_silent_address(now_us);
}

std::optional<HandshakeLimiter::Slot> HandshakeLimiter::try_acquire(const std::shared_ptr<HandshakeLimiter>& limiter,
                                                                    uint32_t ipv4, int fd) {
    Socket duplicate(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!duplicate) return std::nullopt;
    Socket gives_way;  // shut down once the lock is let go
    std::optional<Slot> slot;
    const uint64_t now_us = limiter->time_.now_us();
    {
        std::lock_guard lock(limiter->mutex_);
        const auto own = limiter->per_address_.find(ipv4);
        if (own != limiter->per_address_.end() && own->second >= kMaxPerAddress) return std::nullopt;
        if (limiter->holders_.size() >= kMaxTotal) {
            const auto victim = limiter->victim_for(ipv4, now_us);
            if (victim == limiter->holders_.end()) return std::nullopt;
            gives_way = std::move(victim->second.connection);
            limiter->forget(victim->first, victim->second.ipv4);
        }
        const uint64_t id = limiter->next_id_++;
        limiter->holders_.emplace(id, Holder{ipv4, std::move(duplicate), now_us, false});
        ++limiter->per_address_[ipv4];
        slot = Slot(limiter, id, ipv4);
    }
    // Its handshake's next read fails, and it closes without a reply.
    gives_way.shutdown_both();
    return slot;
}

uint32_t HandshakeLimiter::in_progress() const {
    std::lock_guard lock(mutex_);
    return static_cast<uint32_t>(holders_.size());
}

uint32_t HandshakeLimiter::overdue() const {
    const uint64_t now_us = time_.now_us();
    std::lock_guard lock(mutex_);
    return static_cast<uint32_t>(std::count_if(holders_.begin(), holders_.end(),
                                               [&](const auto& entry) { return past_grace(entry.second, now_us); }));
}

uint32_t HandshakeLimiter::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_total_;
}

}  // namespace vesko
