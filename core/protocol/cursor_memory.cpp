#include "core/protocol/cursor_memory.h"

namespace vesko {

std::vector<uint32_t> CursorShapeMemory::sent(uint32_t id, uint64_t bytes) {
    if (auto found = entries_.find(id); found != entries_.end()) {
        bytes_ -= found->second.bytes;
        order_.erase(found->second.position);
        entries_.erase(found);
    }
    order_.push_back(id);
    entries_.emplace(id, Entry{bytes, std::prev(order_.end())});
    bytes_ += bytes;
    std::vector<uint32_t> dropped;
    while (order_.size() > 1 && (order_.size() > kCursorShapesHeld || bytes_ > kCursorShapeBytesHeld)) {
        const uint32_t oldest = order_.front();
        order_.pop_front();
        bytes_ -= entries_.at(oldest).bytes;
        entries_.erase(oldest);
        dropped.push_back(oldest);
    }
    return dropped;
}

bool CursorShapeMemory::named(uint32_t id) {
    auto found = entries_.find(id);
    if (found == entries_.end()) return false;
    order_.splice(order_.end(), order_, found->second.position);
    return true;
}

}  // namespace vesko
