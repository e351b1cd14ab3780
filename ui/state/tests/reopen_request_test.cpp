#include "ui/state/reopen_request.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vesko::ui {
namespace {

TEST(ReopenRequest, CommandLines) {
    EXPECT_EQ(reopen_command("reopen\n"), "reopen");
    EXPECT_EQ(reopen_command("reopen\nmore"), "reopen");
    EXPECT_EQ(reopen_command("reop"), std::nullopt);
    EXPECT_EQ(reopen_command(""), std::nullopt);
    EXPECT_EQ(reopen_command("\n"), "");
}

TEST(ReopenRequest, PathNeedsARuntimeFolder) {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = old ? old : "";
    setenv("XDG_RUNTIME_DIR", "/run/user/1234", 1);
    EXPECT_EQ(reopen_socket_path(), "/run/user/1234/vesko-ui");
    setenv("XDG_RUNTIME_DIR", "", 1);
    EXPECT_EQ(reopen_socket_path(), std::nullopt);
    if (old)
        setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

TEST(ReopenRequest, SendsTheCommandOnlyToAListener) {
    char templ[] = "/tmp/vesko-reopen-XXXXXX";
    const std::string dir = mkdtemp(templ);
    const std::string path = dir + "/vesko-ui";
    EXPECT_FALSE(send_reopen(path)) << "nobody listens";
    EXPECT_FALSE(send_reopen(std::string(200, 'x'))) << "a path too long for a socket address";

    const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(server, 1), 0);
    std::string received;
    std::thread reader([&] {
        const int c = ::accept(server, nullptr, nullptr);
        char buf[64];
        ssize_t n;
        while ((n = ::read(c, buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
        ::close(c);
    });
    EXPECT_TRUE(send_reopen(path));
    reader.join();
    EXPECT_EQ(received, "reopen\n");
    ::close(server);

    // A stale socket file: refused, so the start goes on by itself.
    EXPECT_FALSE(send_reopen(path));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vesko::ui
