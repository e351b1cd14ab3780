// Strict parsing of unsigned decimal numbers from the command line, the environment and
// the forms, and the trimming of the blanks a form field may carry around one.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <string_view>

#include "core/base/error.h"

namespace vesko {

inline constexpr std::string_view kParseEmpty = "cannot parse integer from empty string";
inline constexpr std::string_view kParseInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kParseTooLarge = "number too large to fit in target type";

// The text without the ASCII blanks (space, tab, line ends, vertical tab, form feed) at
// either end, whatever the locale says.
constexpr std::string_view trim_blanks(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Decimal digits with an optional leading '+'; nothing else (no blanks, no sign '-').
template <std::unsigned_integral T>
Result<T> parse_unsigned(std::string_view text) {
    if (text.empty()) return fail(std::string(kParseEmpty), ErrorKind::InvalidData);
    std::string_view digits = text;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty()) return fail(std::string(kParseInvalidDigit), ErrorKind::InvalidData);
    }
    T value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return fail(std::string(kParseInvalidDigit), ErrorKind::InvalidData);
        const T digit = static_cast<T>(c - '0');
        // Digits are checked in order, so an overflow reports before a later bad digit.
        if (value > (std::numeric_limits<T>::max() - digit) / 10) {
            return fail(std::string(kParseTooLarge), ErrorKind::InvalidData);
        }
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

}  // namespace vesko
