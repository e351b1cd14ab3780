// Error values with a chain of context texts, and the Result type every fallible call returns.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/expected.h"

#include <fmt/format.h>

namespace vesko {

// What went wrong, for callers that branch on the kind of an I/O failure.
enum class ErrorKind {
    Other,
    InvalidData,    // "invalid data"
    UnexpectedEof,  // "unexpected end of stream"
    WriteZero,      // "write zero"
    TimedOut,
    ConnectionRefused,
    ConnectionReset,
    NotFound,
    PermissionDenied,
    Interrupted,
    WouldBlock,
    Cancelled,  // a wait ended because its caller asked it to stop
    Rejected,   // the other end said no, and asking again gets the same answer
};

// An error value: the innermost cause first, each added context wraps it.
// Printed with "{}" it shows the outermost text; with "{:#}" the whole chain,
// outermost first, joined by ": ".
class Error {
public:
    explicit Error(std::string message, ErrorKind kind = ErrorKind::Other);

    // A system error: the text is the system's description, "(os error N)" after it.
    static Error from_os(int code);
    static Error from_errno() { return from_os(errno); }
    // A system error under one context text, the usual form: "connect 1.2.3.4:5: Connection refused (os error 111)".
    static Error from_os(std::string context, int code) { return from_os(code).context(std::move(context)); }

    Error&& context(std::string text) && {
        chain_.push_back(std::move(text));
        return std::move(*this);
    }
    Error context(std::string text) const& {
        Error copy = *this;
        copy.chain_.push_back(std::move(text));
        return copy;
    }

    ErrorKind kind() const { return kind_; }
    // The system error code at the root, 0 when the root is not a system error.
    int os_code() const { return os_code_; }
    // The outermost text.
    const std::string& message() const { return chain_.back(); }
    // The innermost text (the root cause).
    const std::string& root() const { return chain_.front(); }
    // "outer: ...: inner".
    std::string full() const;
    // Whether any text of the chain contains needle.
    bool contains(std::string_view needle) const;

private:
    std::vector<std::string> chain_;  // innermost first, never empty
    ErrorKind kind_ = ErrorKind::Other;
    int os_code_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Other) {
    return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> fail_os(std::string context, int code = errno) {
    return std::unexpected<Error>(Error::from_os(std::move(context), code));
}

// Wraps the error of a failed result in one more context text; passes a success through.
template <class T>
Result<T> with_context(Result<T> result, std::string text) {
    if (!result) return std::unexpected<Error>(std::move(result.error()).context(std::move(text)));
    return result;
}

}  // namespace vesko

template <>
struct fmt::formatter<vesko::Error> {
    bool alternate = false;
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '#') {
            alternate = true;
            ++it;
        }
        return it;
    }
    template <class Ctx>
    auto format(const vesko::Error& e, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}", alternate ? e.full() : e.message());
    }
};
