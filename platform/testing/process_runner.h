// Runs the built vesko executable as a child process for end-to-end tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vesko::testing {

// The vesko executable this build made.
std::filesystem::path vesko_executable();

// A free TCP port P on 127.0.0.1 whose P+1 and P+2 UDP ports are free too.
uint16_t free_host_port();

class ChildProcess {
public:
    // Starts argv (argv[0] is the program) with extra environment entries, standard
    // output and error going to files in a temporary folder. `prefix` runs before the
    // program (e.g. {"ip", "netns", "exec", NAME}).
    static ChildProcess start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                              const std::vector<std::string>& prefix = {});
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ~ChildProcess();  // terminates a child still running

    // Waits for the exit code; none when it was killed by a signal or the wait timed out.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void terminate();
    std::string out() const;
    std::string err() const;
    pid_t pid() const { return pid_; }

private:
    ChildProcess() = default;
    pid_t pid_ = -1;
    std::filesystem::path dir_;
    bool reaped_ = false;
};

// Polls every step until predicate() holds or timeout passes.
bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(20));

std::string read_file(const std::filesystem::path& path);

}  // namespace vesko::testing
