// Secrets compared so that the comparison's time tells nothing about them: each is reduced
// to a digest keyed with a key drawn once per process, and digests are compared in
// constant time. Any thread may call both.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vesko {

using SecretDigest = std::array<uint8_t, 32>;

// The digest of secret under this process's key; the same secret gives the same digest for
// the life of the process and a different one in the next.
SecretDigest secret_digest(std::string_view secret);

// Whether a and b are equal, in a time that does not depend on where they differ.
bool same_digest(const SecretDigest& a, const SecretDigest& b);

}  // namespace vesko
