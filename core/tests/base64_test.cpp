#include <gtest/gtest.h>

#include "core/base/base64.h"

namespace vesko {
namespace {

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    // RFC 4648 section 10.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64_encode(bytes_of(plain)), encoded) << plain;
        EXPECT_EQ(base64_decode(encoded), bytes_of(plain)) << encoded;
    }
}

TEST(Base64, EveryByteValueComesBack) {
    std::vector<uint8_t> all(256);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
    for (size_t length = 0; length <= all.size(); ++length) {
        const std::vector<uint8_t> part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_EQ(base64_decode(base64_encode(part)), part) << length;
    }
    EXPECT_EQ(base64_encode(std::vector<uint8_t>{0xFB, 0xFF}), "+/8=");
}

TEST(Base64, RefusesAnythingButOneCanonicalEncoding) {
    const std::string_view refused[] = {
        "Zg",        // padding missing
        "Zg=",       // one '=' short
        "Zg===",     // one '=' too many
        "Zm9v=",     // padding after a whole group
        "Z",         // a lone last character
        "Zm9vY",     // the same after a whole group
        "Zh==",      // leftover bits not zero
        "Zm9=",      // the same with one '='
        "Zm 9v",     // a character outside the alphabet
        "Zm9v\n",    // a line end
        "Zm-v",      // the URL-safe alphabet
        "Zg==Zg==",  // text after the padding
        "=",         // padding alone
    };
    for (const auto text : refused) EXPECT_FALSE(base64_decode(text).has_value()) << text;
}

}  // namespace
}  // namespace vesko
