// A DataProtection for tests: protection "belongs" to an owner name, another
// owner's bytes do not unprotect, and either direction can be made to fail.
// Header only, so tests of the core library can use it without the platform library.
#pragma once

#include <algorithm>
#include <string>

#include "core/config/data_protection.h"

namespace vesko::testing {

class FakeProtection final : public DataProtection {
public:
    explicit FakeProtection(std::string owner = "this-user") : owner_(std::move(owner)) {}

    bool fail_protect = false;
    bool fail_unprotect = false;

    // "fake:" owner ":" then the plain bytes each XOR 0x5A, so a plain text never
    // shows in the protected form.
    Result<std::vector<uint8_t>> protect(std::span<const uint8_t> plain) override {
        if (fail_protect) return fail("fake protect failure");
        const std::string head = prefix();
        std::vector<uint8_t> out(head.begin(), head.end());
        for (uint8_t b : plain) out.push_back(b ^ kMask);
        return out;
    }

    Result<std::vector<uint8_t>> unprotect(std::span<const uint8_t> stored) override {
        if (fail_unprotect) return fail("fake unprotect failure");
        const std::string head = prefix();
        if (stored.size() < head.size() || !std::equal(head.begin(), head.end(), stored.begin())) {
            return fail("protected by another owner", ErrorKind::InvalidData);
        }
        std::vector<uint8_t> plain;
        for (uint8_t b : stored.subspan(head.size())) plain.push_back(b ^ kMask);
        return plain;
    }

private:
    static constexpr uint8_t kMask = 0x5A;
    std::string prefix() const { return "fake:" + owner_ + ":"; }
    std::string owner_;
};

}  // namespace vesko::testing
