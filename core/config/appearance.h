// The process-wide appearance byte the viewer session windows paint by.
#pragma once

#include <cstdint>

#include "core/config/config.h"

namespace vesko {

// Stores value unchecked (an Appearance number).
void set_global_appearance(uint8_t value);

// The stored byte: 1 Light, 2 Dark, anything else System.
Appearance global_appearance();

}  // namespace vesko
