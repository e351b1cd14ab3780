// Per-user protection of small secrets at rest (the passwords in config.json):
// what one user protects on one machine only that user on that machine unprotects.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "core/src/error.h"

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

// The current user's protection: authenticated encryption under a random key in
// $XDG_DATA_HOME/vesko (else ~/.local/share/vesko), bound to /etc/machine-id.
// The key is created on first use. Defined by the Linux backend (vesko_platform).
std::unique_ptr<DataProtection> user_data_protection();

// The same with the key file and machine-id file named by the caller.
std::unique_ptr<DataProtection> sodium_data_protection(std::filesystem::path key_file,
                                                       std::filesystem::path machine_id_file);

}  // namespace vesko
