#include "platform/testing/test_servers.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

namespace vesko::testing {

namespace {

// Generous: the servers start in well under a second, but a machine running the whole test
// suite under the sanitizers can take much longer, and a failed start costs only the wait.
constexpr auto kStartTimeout = std::chrono::seconds(30);

void stop_child(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Everything the child needs is built before fork: the tests have threads of their own, and
// a child that allocated could wait for ever on a lock another thread held at the fork.
struct Command {
    explicit Command(const std::vector<std::string>& argv, const std::vector<std::string>& env)
        : args_(argv), env_(env) {
        for (auto& a : args_) argv_.push_back(a.data());
        argv_.push_back(nullptr);
        // The child's environment: ours, with the given variables in place of our values.
        for (auto& kv : env_) envp_.push_back(kv.data());
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            const std::string_view name = entry.substr(0, entry.find('='));
            const bool replaced = std::any_of(env_.begin(), env_.end(), [&](const std::string& kv) {
                return kv.size() > name.size() && kv.compare(0, name.size(), name) == 0 && kv[name.size()] == '=';
            });
            if (!replaced) envp_.push_back(*e);
        }
        envp_.push_back(nullptr);
    }
    std::vector<std::string> args_, env_;
    std::vector<char*> argv_, envp_;
};

pid_t spawn(const std::vector<std::string>& argv, int keep_fd, const std::vector<std::string>& env) {
    Command command(argv, env);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // child: only async-signal-safe calls from here on.
    // A test that dies without running its destructors (an assertion under the sanitizers
    // aborts) takes its servers with it instead of leaving them running. The signal comes
    // when the forking thread ends, so servers are started from a thread that outlives them.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(devnull, STDOUT_FILENO);
    ::dup2(devnull, STDERR_FILENO);
    if (keep_fd > 3) ::close_range(3, static_cast<unsigned>(keep_fd) - 1, 0);
    ::close_range(static_cast<unsigned>(std::max(keep_fd, 2)) + 1, ~0u, 0);
    ::execvpe(command.argv_[0], command.argv_.data(), command.envp_.data());
    ::_exit(127);
}

// Waits until a client can connect to the unix socket at path: the file appears when the
// daemon binds it, a moment before it listens.
bool socket_accepts(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

Result<XvfbServer> XvfbServer::start(int width, int height, std::vector<std::string> extra_args) {
    int fds[2];
    if (::pipe(fds) != 0) return fail_os("pipe");
    std::vector<std::string> argv = {"Xvfb",      "-displayfd", std::to_string(fds[1]),
                                     "-screen",   "0",          fmt::format("{}x{}x24", width, height),
                                     "-nolisten", "tcp",        "-noreset"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    const pid_t pid = spawn(argv, fds[1], {});
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return fail_os("fork Xvfb");
    }
    // Xvfb writes the display number followed by a newline once it accepts clients.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[16];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        stop_child(pid);
        return fail("Xvfb did not start (is the xvfb package installed?)");
    }
    number.resize(number.find('\n'));
    XvfbServer server;
    server.pid_ = pid;
    server.display_ = ":" + number;
    return server;
}

XvfbServer::XvfbServer(XvfbServer&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), display_(std::move(other.display_)) {}

XvfbServer::~XvfbServer() { stop_child(pid_); }

Result<PulseServer> PulseServer::start() {
    char templ[] = "/tmp/vesko-pulse-XXXXXX";
    if (::mkdtemp(templ) == nullptr) return fail_os("mkdtemp");
    const std::string dir = templ;
    const std::string socket = dir + "/native";
    const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir, "HOME=" + dir, "PULSE_RUNTIME_PATH=" + dir,
                                          "PULSE_STATE_PATH=" + dir, "PULSE_CONFIG_PATH=" + dir};
    const pid_t pid =
        spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--system=false",
               "--use-pid-file=false", "--log-target=stderr", "-L",
               "module-null-sink sink_name=vesko_null rate=48000 channels=2", "-L",
               "module-native-protocol-unix auth-anonymous=1 socket=" + socket, "-L", "module-always-sink"},
              -1, env);
    if (pid < 0) return fail_os("fork pulseaudio");
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (!socket_accepts(socket)) {
        if (std::chrono::steady_clock::now() > deadline || ::waitpid(pid, nullptr, WNOHANG) == pid) {
            stop_child(pid);
            std::filesystem::remove_all(dir);
            return fail("pulseaudio did not start (is the pulseaudio package installed?)");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    PulseServer server;
    server.pid_ = pid;
    server.runtime_dir_ = dir;
    server.server_ = "unix:" + socket;
    ::setenv("PULSE_SERVER", server.server_.c_str(), 1);
    return server;
}

PulseServer::PulseServer(PulseServer&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      runtime_dir_(std::move(other.runtime_dir_)),
      server_(std::move(other.server_)) {}

PulseServer::~PulseServer() {
    stop_child(pid_);
    if (!runtime_dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(runtime_dir_, ec);
    }
}

}  // namespace vesko::testing
