#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/channel.h"
#include "core/base/error.h"
#include "core/base/parse.h"
#include "core/base/saturate.h"
#include "core/base/socket.h"
#include "core/base/thread.h"
#include "core/base/utf8.h"

using namespace vesko;

TEST(Error, PrintsOutermostOrWholeChain) {
    Error e = Error::from_os("connect 10.0.0.1:47800", ECONNREFUSED).context("waiting for host");
    EXPECT_EQ(fmt::format("{}", e), "waiting for host");
    EXPECT_EQ(fmt::format("{:#}", e), "waiting for host: connect 10.0.0.1:47800: Connection refused (os error 111)");
    EXPECT_EQ(e.os_code(), ECONNREFUSED);
    EXPECT_EQ(e.kind(), ErrorKind::ConnectionRefused);
    EXPECT_TRUE(e.contains("10.0.0.1"));

    Result<int> r = with_context(Result<int>(fail("short HelloAck")), "connect");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "connect: short HelloAck");
    EXPECT_EQ(*with_context(Result<int>(7), "unused"), 7);
}

TEST(Channel, DeliversInOrderAndReportsDisconnection) {
    auto [tx, rx] = make_channel<int>();
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
    EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(5)).error(), RecvError::Timeout);
    auto tx2 = tx;
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(tx2.send(2));
    { auto gone = std::move(tx); }
    EXPECT_EQ(*rx.recv(), 1);
    tx2 = Sender<int>();  // last sender gone, one value still queued
    EXPECT_EQ(*rx.recv(), 2);
    EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
    auto [tx, rx] = make_channel<std::string>();
    { auto dropped = std::move(rx); }
    EXPECT_FALSE(tx.send("x"));
}

TEST(Channel, ManySendersOneReceiverAcrossThreads) {
    auto [tx, rx] = make_channel<int>();
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([tx = tx, t] {
            for (int i = 0; i < 1000; ++i) tx.send(t * 1000 + i);
        });
    }
    tx = Sender<int>();
    long sum = 0, count = 0;
    while (auto v = rx.recv()) {
        sum += *v;
        ++count;
    }
    for (auto& s : senders) s.join();
    EXPECT_EQ(count, 4000);
    EXPECT_EQ(sum, 3999L * 4000 / 2);
}

TEST(Thread, RunsNamedWithBigStack) {
    std::string seen_name;
    size_t stack = 0;
    auto t = spawn_thread("a-very-long-thread-name", ThreadPriority::Normal, [&] {
        seen_name = current_thread_name();
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    });
    ASSERT_TRUE(t);
    t->join();
    EXPECT_EQ(seen_name, "a-very-long-thr");
    EXPECT_GE(stack, kThreadStackBytes);
}

TEST(Thread, RaisedPriorityIsBestEffort) {
    std::atomic<bool> ran{false};
    auto t = spawn_thread("prio", ThreadPriority::TimeCritical, [&] { ran = true; });
    ASSERT_TRUE(t);
    t->join();
    EXPECT_TRUE(ran);
}

TEST(Utf8, LossyDecodingReplacesEachInvalidSequence) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"\xE4\xBD\xA0\xE5\xA5\xBD", "\xE4\xBD\xA0\xE5\xA5\xBD"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE4\xBD", "\xEF\xBF\xBD"},                              // cut three-byte sequence: one replacement
        {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: two
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_TRUE(utf8_valid("\xF0\x9F\x98\x80"));
    EXPECT_FALSE(utf8_valid("\xF0\x9F\x98"));
}

TEST(Utf8, FloorNeverSplitsACharacter) {
    const std::string s =
        "a\xE4\xBD\xA0"
        "b";  // a, 你, b
    EXPECT_EQ(utf8_floor(s, 0), 0u);
    EXPECT_EQ(utf8_floor(s, 1), 1u);
    EXPECT_EQ(utf8_floor(s, 2), 1u);
    EXPECT_EQ(utf8_floor(s, 3), 1u);
    EXPECT_EQ(utf8_floor(s, 4), 4u);
    EXPECT_EQ(utf8_floor(s, 99), 5u);
    EXPECT_EQ(utf8_truncate(s, 3), "a");
}

TEST(ParseUnsigned, AcceptsDigitsAndRejectsWithTheThreeTexts) {
    struct Case {
        const char* in;
        std::optional<uint16_t> value;
        std::string_view error;
    };
    const Case cases[] = {
        {"0", 0, ""},
        {"47800", 47800, ""},
        {"+12", 12, ""},
        {"65535", 65535, ""},
        {"", {}, kParseEmpty},
        {"+", {}, kParseInvalidDigit},
        {"-1", {}, kParseInvalidDigit},
        {" 1", {}, kParseInvalidDigit},
        {"1x", {}, kParseInvalidDigit},
        {"65536", {}, kParseTooLarge},
        {"999999x", {}, kParseTooLarge},
    };
    for (const auto& c : cases) {
        auto r = parse_unsigned<uint16_t>(c.in);
        if (c.value) {
            ASSERT_TRUE(r) << c.in;
            EXPECT_EQ(*r, *c.value);
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error().message(), c.error) << c.in;
        }
    }
    EXPECT_EQ(*parse_unsigned<uint64_t>("18446744073709551615"), UINT64_MAX);
    EXPECT_FALSE(parse_unsigned<uint64_t>("18446744073709551616"));
}

TEST(Saturate, PinsToTheTargetRange) {
    const std::pair<uint64_t, uint16_t> narrow[] = {
        {0, 0}, {65'535, 65'535}, {65'536, 65'535}, {std::numeric_limits<uint64_t>::max(), 65'535}};
    for (const auto& [in, out] : narrow) EXPECT_EQ(saturate_u16(in), out) << in;
    const std::pair<double, uint32_t> truncate[] = {
        {std::nan(""), 0}, {-1.0, 0}, {0.9, 0}, {41.99, 41}, {4'294'967'295.0, 4'294'967'295u}, {1e20, 4'294'967'295u}};
    for (const auto& [in, out] : truncate) EXPECT_EQ(saturate_u32(in), out) << in;
}

TEST(AddressText, DottedQuadAndPort) {
    EXPECT_EQ(ipv4_text(0xC0A80105), "192.168.1.5");
    sockaddr_in addr = ipv4_endpoint(0x7F000001, 47'801);
    EXPECT_EQ(endpoint_text(addr), "127.0.0.1:47801");
}
