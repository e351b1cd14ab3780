// Which cursor shapes the viewer holds during a session: the most recently named ones,
// at most kCursorShapesHeld of them and kCursorShapeBytesHeld bytes of pixels, the
// oldest going first. Host and viewer run this same rule over the same stream of
// CursorShape and CursorCached messages (the control connection keeps their order), so
// a shape the host names by id alone is one the viewer still holds, and a shape that has
// fallen out is sent whole again. A host that floods distinct shapes cannot make the
// viewer keep them all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

namespace vesko {

inline constexpr size_t kCursorShapesHeld = 64;
// Sixty-four of the host's largest shapes (128 x 128) take half of it.
inline constexpr uint64_t kCursorShapeBytesHeld = 8ull * 1024 * 1024;

class CursorShapeMemory {
public:
    // A shape sent whole (bytes: its pixel bytes) becomes the newest; returns the ids
    // that fell out, oldest first. The newest shape never falls out, however large.
    std::vector<uint32_t> sent(uint32_t id, uint64_t bytes);
    // A shape named again by its id becomes the newest; false when it is not held.
    bool named(uint32_t id);
    bool holds(uint32_t id) const { return entries_.contains(id); }
    size_t count() const { return entries_.size(); }
    uint64_t bytes() const { return bytes_; }

private:
    struct Entry {
        uint64_t bytes = 0;
        std::list<uint32_t>::iterator position;  // in order_
    };
    std::list<uint32_t> order_;  // oldest first
    std::unordered_map<uint32_t, Entry> entries_;
    uint64_t bytes_ = 0;
};

}  // namespace vesko
