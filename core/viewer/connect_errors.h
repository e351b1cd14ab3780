// What the viewer tells a user when a connection cannot be made or is lost: a Chinese
// sentence saying what to check first, the system's own text after it in parentheses, as
// the host's refusal texts ("密码错误 (wrong password)") already read. The kind of failure
// comes from the error's kind and system code, never from its words.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace vesko {

enum class ConnectFailure {
    Refused,      // nothing listens at that address and port
    Unreachable,  // no route to the address
    NoAnswer,     // the address or the host did not answer in time
    HostClosed,   // the host ended the connection
    UnknownName,  // the host name does not resolve
    Cancelled,    // the user stopped the attempt
    Other,        // told as the system put it
};

ConnectFailure connect_failure_of(ErrorKind kind, int os_code);
// The sentence for a failure; empty for Other.
std::string_view connect_failure_advice(ConnectFailure failure);
// "{advice} ({system text})", or the system text alone when there is no advice.
std::string connect_failure_text(ConnectFailure failure, std::string_view system_text);

// A failed connect, the whole chain of the error in the parentheses.
std::string connect_error_text(const Error& error);

}  // namespace vesko
