// Per-user protection of small secrets at rest (the passwords in config.json):
// what one user protects on one machine only that user on that machine unprotects.
// The configuration store owns this interface; platform/data_protection.h makes
// the real one.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/base/error.h"

namespace vesko {

class DataProtection {
public:
    virtual ~DataProtection() = default;

    // The protected form of plain; opaque bytes, longer than plain.
    virtual Result<std::vector<uint8_t>> protect(std::span<const uint8_t> plain) = 0;

    // The plain bytes back; fails on bytes that were tampered with or protected
    // by another user or on another machine.
    virtual Result<std::vector<uint8_t>> unprotect(std::span<const uint8_t> stored) = 0;
};

}  // namespace vesko
