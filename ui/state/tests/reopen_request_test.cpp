#include "ui/state/reopen_request.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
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

// Sets an environment variable for one scope (empty: unset).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value.empty()) {
            unsetenv(name);
        } else {
            setenv(name, value.c_str(), 1);
        }
    }
    ~ScopedEnv() {
        if (saved_) {
            setenv(name_, saved_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> saved_;
};

TEST(ReopenRequest, PathIsInTheRuntimeFolder) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1234");
    EXPECT_EQ(reopen_socket_path(), "/run/user/1234/vesko-ui");
}

// Without a runtime folder the socket is in a private folder of this user's under
// $TMPDIR, and nowhere when that folder is not private.
TEST(ReopenRequest, WithoutARuntimeFolderThePathIsInAPrivateTemporaryFolder) {
    namespace fs = std::filesystem;
    char templ[] = "/tmp/vesko-reopen-tmp-XXXXXX";
    const fs::path tmp = mkdtemp(templ);
    const fs::path folder = tmp / fmt::format("vesko-{}", ::getuid());
    const std::string expected = (folder / "vesko-ui").string();
    ScopedEnv runtime("XDG_RUNTIME_DIR", "");
    ScopedEnv temporary("TMPDIR", tmp.string());
    struct Case {
        const char* what;
        std::function<void()> prepare;
        bool private_path;
    } cases[] = {
        {"made here", [] {}, true},
        {"already there",
         [&] {
             fs::create_directory(folder);
             fs::permissions(folder, fs::perms::owner_all);
         },
         true},
        {"open to others",
         [&] {
             fs::create_directory(folder);
             fs::permissions(folder, fs::perms::all);
         },
         false},
        {"a link to a folder",
         [&] {
             fs::create_directory(tmp / "elsewhere");
             fs::permissions(tmp / "elsewhere", fs::perms::owner_all);
             fs::create_directory_symlink(tmp / "elsewhere", folder);
         },
         false},
        {"a file", [&] { std::ofstream(folder) << "x"; }, false},
        {"another user's",
         [&] {
             fs::create_directory(folder);
             fs::permissions(folder, fs::perms::owner_all);
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(folder.c_str(), ::getuid() + 1, ::getgid()), 0);
             }
         },
         ::geteuid() != 0},
    };
    for (const Case& c : cases) {
        fs::remove_all(folder);
        fs::remove_all(tmp / "elsewhere");
        c.prepare();
        if (c.private_path) {
            EXPECT_EQ(reopen_socket_path(), expected) << c.what;
            struct stat st {};
            ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << c.what;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.what;
            EXPECT_EQ(st.st_mode & 0777, 0700u) << c.what;
        } else {
            EXPECT_EQ(reopen_socket_path(), std::nullopt) << c.what;
        }
    }
    fs::remove_all(tmp);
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
