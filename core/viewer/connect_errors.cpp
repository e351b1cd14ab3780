#include "core/viewer/connect_errors.h"

#include <cerrno>

#include <fmt/format.h>

namespace vesko {

ConnectFailure connect_failure_of(ErrorKind kind, int os_code) {
    switch (os_code) {
        case ECONNREFUSED: return ConnectFailure::Refused;
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ENETDOWN:
        case EHOSTDOWN:
        case EADDRNOTAVAIL: return ConnectFailure::Unreachable;
        case ETIMEDOUT: return ConnectFailure::NoAnswer;
        case ECONNRESET:
        case ECONNABORTED:
        case EPIPE:
        case ESHUTDOWN: return ConnectFailure::HostClosed;
        default: break;
    }
    switch (kind) {
        case ErrorKind::UnexpectedEof:
        case ErrorKind::ConnectionReset: return ConnectFailure::HostClosed;
        case ErrorKind::ConnectionRefused: return ConnectFailure::Refused;
        case ErrorKind::TimedOut: return ConnectFailure::NoAnswer;
        // Only name resolution fails with NotFound on the way to a host.
        case ErrorKind::NotFound: return ConnectFailure::UnknownName;
        case ErrorKind::Cancelled: return ConnectFailure::Cancelled;
        default: return ConnectFailure::Other;
    }
}

std::string_view connect_failure_advice(ConnectFailure failure) {
    switch (failure) {
        case ConnectFailure::Refused:
            return "对方没有在这个端口上等待连接：请确认对方 vesko 已打开「允许被控」，端口填写正确";
        case ConnectFailure::Unreachable: return "无法到达这个地址：请确认 IP 地址正确，两台设备在同一网络中";
        case ConnectFailure::NoAnswer: return "对方没有回应：请确认地址正确，对方 vesko 正在运行，没有被防火墙拦住";
        case ConnectFailure::HostClosed: return "被控端关闭了连接";
        case ConnectFailure::UnknownName: return "找不到这个主机名：请检查拼写，或直接输入对方的 IP 地址";
        case ConnectFailure::Cancelled: return "已取消连接";
        case ConnectFailure::Other: return {};
    }
    return {};
}

std::string connect_failure_text(ConnectFailure failure, std::string_view system_text) {
    const std::string_view advice = connect_failure_advice(failure);
    if (advice.empty()) return std::string(system_text);
    return fmt::format("{} ({})", advice, system_text);
}

std::string connect_error_text(const Error& error) {
    return connect_failure_text(connect_failure_of(error.kind(), error.os_code()), error.full());
}

}  // namespace vesko
