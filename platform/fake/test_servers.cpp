#include "platform/fake/test_servers.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

namespace vesko::testing {

namespace {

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

pid_t spawn(const std::vector<std::string>& argv, int keep_fd, const std::vector<std::string>& env) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // child
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(devnull, STDOUT_FILENO);
    ::dup2(devnull, STDERR_FILENO);
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd != keep_fd) ::close(fd);
    }
    for (const auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

}  // namespace

Result<XvfbServer> XvfbServer::start(int width, int height, std::vector<std::string> extra_args) {
    int fds[2];
    if (::pipe(fds) != 0) return fail_os("pipe");
    std::vector<std::string> argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                     fmt::format("{}x{}x24", width, height), "-nolisten", "tcp", "-noreset"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    const pid_t pid = spawn(argv, fds[1], {});
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return fail_os("fork Xvfb");
    }
    // Xvfb writes the display number followed by a newline once it accepts clients.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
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
    const pid_t pid = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                             "--system=false", "--use-pid-file=false", "--log-target=stderr",
                             "-L", "module-null-sink sink_name=vesko_null rate=48000 channels=2",
                             "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket,
                             "-L", "module-always-sink"},
                            -1, env);
    if (pid < 0) return fail_os("fork pulseaudio");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(socket)) {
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
