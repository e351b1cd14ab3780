#include "core/config/appearance.h"

#include <atomic>

namespace vesko {

namespace {
// Written by the desktop application, read at every frame paint; a stale read
// only delays the new look to the next paint, so no ordering is needed.
std::atomic<uint8_t> appearance_byte{0};
}  // namespace

void set_global_appearance(uint8_t value) { appearance_byte.store(value, std::memory_order_relaxed); }

Appearance global_appearance() {
    switch (appearance_byte.load(std::memory_order_relaxed)) {
        case 1: return Appearance::Light;
        case 2: return Appearance::Dark;
        default: return Appearance::System;
    }
}

}  // namespace vesko
