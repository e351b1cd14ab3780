// Which sentence a failed or lost connection is told with, by the error's kind and system
// code, and the texts of real failures on loopback.
#include "core/viewer/connect_errors.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "core/protocol/wire.h"
#include "core/tests/support/scripted_host.h"
#include "core/viewer/viewer_session.h"

namespace vesko {
namespace {

using namespace std::chrono_literals;
using testing::HostScript;
using testing::ScriptedHost;

TEST(ConnectErrors, KindAndCodeChooseTheFailure) {
    struct Case {
        const char* name;
        Error error;
        ConnectFailure failure;
    };
    const Case cases[] = {
        {"refused", Error::from_os("connect 127.0.0.1:53199", ECONNREFUSED), ConnectFailure::Refused},
        {"no route", Error::from_os("connect 10.1.2.3:47800", EHOSTUNREACH), ConnectFailure::Unreachable},
        {"network unreachable", Error::from_os("connect 10.1.2.3:47800", ENETUNREACH), ConnectFailure::Unreachable},
        {"connect timed out", Error::from_os("connect 10.1.2.3:47800", ETIMEDOUT), ConnectFailure::NoAnswer},
        {"HelloAck timed out", Error::from_os(ETIMEDOUT).context("waiting for HelloAck"), ConnectFailure::NoAnswer},
        {"host hung up", Error(std::string(kFailedToFill), ErrorKind::UnexpectedEof).context("waiting for HelloAck"),
         ConnectFailure::HostClosed},
        {"reset", Error::from_os(ECONNRESET), ConnectFailure::HostClosed},
        {"unknown name", Error("Name or service not known", ErrorKind::NotFound).context("resolve studio.lan"),
         ConnectFailure::UnknownName},
        {"cancelled", cancelled_error(), ConnectFailure::Cancelled},
        {"wrong password", Error("密码错误 (wrong password)"), ConnectFailure::Other},
        {"short HelloAck", Error("short HelloAck", ErrorKind::InvalidData), ConnectFailure::Other},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(connect_failure_of(c.error.kind(), c.error.os_code()), c.failure) << c.name;
    }
}

TEST(ConnectErrors, AdviceFirstThenTheSystemsTextInParentheses) {
    struct Case {
        Error error;
        std::string text;
    };
    const Case cases[] = {
        {Error::from_os("connect 127.0.0.1:53199", ECONNREFUSED),
         "对方没有在这个端口上等待连接：请确认对方 vesko 已打开「允许被控」，端口填写正确 "
         "(connect 127.0.0.1:53199: Connection refused (os error 111))"},
        {Error::from_os("connect 10.1.2.3:47800", EHOSTUNREACH),
         "无法到达这个地址：请确认 IP 地址正确，两台设备在同一网络中 "
         "(connect 10.1.2.3:47800: No route to host (os error 113))"},
        {Error::from_os(ETIMEDOUT).context("waiting for HelloAck"),
         "对方没有回应：请确认地址正确，对方 vesko 正在运行，没有被防火墙拦住 "
         "(waiting for HelloAck: Connection timed out (os error 110))"},
        {Error(std::string(kFailedToFill), ErrorKind::UnexpectedEof).context("waiting for HelloAck"),
         "被控端关闭了连接 (waiting for HelloAck: failed to fill whole buffer)"},
        // The host's own refusals are already told this way.
        {Error("密码错误 (wrong password)"), "密码错误 (wrong password)"},
    };
    for (const Case& c : cases) EXPECT_EQ(connect_error_text(c.error), c.text);
}

TEST(ConnectErrors, RealFailuresOnLoopback) {
    uint16_t closed_port = 0;
    {
        auto host = ScriptedHost::start();  // a free port, closed again at once
        ASSERT_TRUE(host);
        closed_port = (*host)->port();
    }
    HostScript silent;
    silent.reply = HostScript::Reply::Silent;
    auto silent_host = ScriptedHost::start(silent);
    ASSERT_TRUE(silent_host);
    HostScript hangup;
    hangup.reply = HostScript::Reply::Hangup;
    auto hangup_host = ScriptedHost::start(hangup);
    ASSERT_TRUE(hangup_host);
    struct Case {
        const char* name;
        uint16_t port;
        ConnectFailure failure;
    };
    const Case cases[] = {
        {"nothing listens", closed_port, ConnectFailure::Refused},
        {"host never answers", (*silent_host)->port(), ConnectFailure::NoAnswer},
        {"host hangs up", (*hangup_host)->port(), ConnectFailure::HostClosed},
    };
    for (const Case& c : cases) {
        auto session = connect_session("127.0.0.1", c.port, StreamParams{}, ConnectTimeouts{1000ms, 300ms});
        ASSERT_FALSE(session) << c.name;
        const std::string text = connect_error_text(session.error());
        EXPECT_EQ(text, fmt::format("{} ({})", connect_failure_advice(c.failure), session.error().full())) << c.name;
    }
}

}  // namespace
}  // namespace vesko
