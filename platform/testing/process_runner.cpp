#include "platform/testing/process_runner.h"

#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/base/socket.h"

namespace vesko::testing {

namespace {

bool bindable(int type, uint16_t port) {
    const Socket probe(::socket(AF_INET, type, 0));
    if (!probe) return false;
    // For TCP, reuse lets a port whose old connections linger count as free. Not for UDP:
    // there a holder that reuses addresses (a host's UDP sockets do) would let a reusing
    // probe bind beside it.
    const int on = 1;
    if (type == SOCK_STREAM) ::setsockopt(probe.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return bind_any_ipv4(probe.fd(), port);
}

}  // namespace

std::filesystem::path vesko_executable() { return VESKO_EXE; }

uint16_t free_host_port() {
    // Spread the start by process id so parallel tests rarely race for a port.
    uint16_t port = static_cast<uint16_t>(20000 + (::getpid() * 7) % 30000);
    for (int i = 0; i < 2000; ++i, port = static_cast<uint16_t>(port + 3)) {
        if (port < 20000 || port > 60000) port = 20000;
        if (bindable(SOCK_STREAM, port) && bindable(SOCK_DGRAM, static_cast<uint16_t>(port + 1)) &&
            bindable(SOCK_DGRAM, static_cast<uint16_t>(port + 2))) {
            return port;
        }
    }
    return 0;
}

ChildProcess ChildProcess::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                                 const std::vector<std::string>& prefix) {
    ChildProcess child;
    char templ[] = "/tmp/vesko-child-XXXXXX";
    child.dir_ = ::mkdtemp(templ);
    const std::string out = (child.dir_ / "out").string();
    const std::string err = (child.dir_ / "err").string();
    std::vector<std::string> all = prefix;
    all.insert(all.end(), argv.begin(), argv.end());
    child.pid_ = ::fork();
    if (child.pid_ == 0) {
        ::setpgid(0, 0);
        const int in_fd = ::open("/dev/null", O_RDONLY);
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in_fd, STDIN_FILENO);
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : all) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), dir_(std::move(other.dir_)), reaped_(other.reaped_) {
    other.dir_.clear();
}

ChildProcess::~ChildProcess() {
    terminate();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0 || reaped_) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void ChildProcess::terminate() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(-pid_, SIGTERM);
    if (!wait(std::chrono::milliseconds(3000)) && !reaped_) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        reaped_ = true;
    }
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string ChildProcess::out() const { return read_file(dir_ / "out"); }
std::string ChildProcess::err() const { return read_file(dir_ / "err"); }

bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(step);
    }
    return predicate();
}

}  // namespace vesko::testing
