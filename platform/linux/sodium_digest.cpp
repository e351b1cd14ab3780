#include <cstdlib>

#include <sodium.h>

#include "platform/secret_digest.h"

namespace vesko {

static_assert(std::tuple_size_v<SecretDigest> == crypto_generichash_BYTES);

SecretDigest secret_digest(std::string_view secret) {
    static const auto key = [] {
        std::array<uint8_t, crypto_generichash_KEYBYTES> k{};
        if (sodium_init() < 0) std::abort();
        randombytes_buf(k.data(), k.size());
        return k;
    }();
    SecretDigest digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(secret.data()),
                       secret.size(), key.data(), key.size());
    return digest;
}

bool same_digest(const SecretDigest& a, const SecretDigest& b) {
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vesko
