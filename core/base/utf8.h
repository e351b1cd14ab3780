// UTF-8 helpers for texts that come off the wire or go onto it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesko {

// Decodes bytes as UTF-8, each invalid sequence becoming U+FFFD (the maximal-subpart rule).
std::string utf8_lossy(std::string_view bytes);

// Whether bytes are valid UTF-8.
bool utf8_valid(std::string_view bytes);

// The largest n <= max_bytes that does not split a character of text.
size_t utf8_floor(std::string_view text, size_t max_bytes);

// The longest prefix of text of at most max_bytes bytes that ends on a character boundary.
inline std::string_view utf8_truncate(std::string_view text, size_t max_bytes) {
    return text.substr(0, utf8_floor(text, max_bytes));
}

}  // namespace vesko
