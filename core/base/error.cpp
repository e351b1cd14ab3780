#include "core/base/error.h"

#include <cstring>

namespace vesko {

namespace {

ErrorKind kind_of_os(int code) {
    switch (code) {
        case ETIMEDOUT: return ErrorKind::TimedOut;
        case ECONNREFUSED: return ErrorKind::ConnectionRefused;
        case ECONNRESET:
        case EPIPE: return ErrorKind::ConnectionReset;
        case ENOENT: return ErrorKind::NotFound;
        case EACCES:
        case EPERM: return ErrorKind::PermissionDenied;
        case EINTR: return ErrorKind::Interrupted;
        case EAGAIN: return ErrorKind::WouldBlock;
        default: return ErrorKind::Other;
    }
}

}  // namespace

Error::Error(std::string message, ErrorKind kind) : kind_(kind) { chain_.push_back(std::move(message)); }

Error Error::from_os(int code) {
    char buf[256];
    // GNU strerror_r returns the text, possibly not in buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    Error e(fmt::format("{} (os error {})", text, code), kind_of_os(code));
    e.os_code_ = code;
    return e;
}

std::string Error::full() const {
    std::string out;
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
        if (!out.empty()) out += ": ";
        out += *it;
    }
    return out;
}

bool Error::contains(std::string_view needle) const {
    for (const auto& text : chain_) {
        if (text.find(needle) != std::string::npos) return true;
    }
    return false;
}

}  // namespace vesko
