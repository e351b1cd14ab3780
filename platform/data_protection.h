// The factories of the per-user data protection that the configuration store
// uses (core/config/data_protection.h holds the interface).
#pragma once

#include <filesystem>
#include <memory>

#include "core/config/data_protection.h"

namespace vesko {

// The current user's protection: authenticated encryption under a random key in
// $XDG_DATA_HOME/vesko (else ~/.local/share/vesko), bound to /etc/machine-id.
// The key is created on first use. Defined by the Linux backend (vesko_platform).
std::unique_ptr<DataProtection> user_data_protection();

// The same with the key file and machine-id file named by the caller.
std::unique_ptr<DataProtection> sodium_data_protection(std::filesystem::path key_file,
                                                       std::filesystem::path machine_id_file);

}  // namespace vesko
