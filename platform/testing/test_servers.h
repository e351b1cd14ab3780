// Private servers that tests start for themselves: an Xvfb display and a
// PulseAudio daemon with a null sink. Each lives as long as its object, and is
// stopped too when the thread that started it ends (a test that aborts leaves no
// server behind), so start them from the test's main thread.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "core/base/error.h"

namespace vesko::testing {

class XvfbServer {
public:
    // Starts Xvfb on a free display number (-displayfd) with one screen of width x height x 24.
    // extra_args go to Xvfb after the others ("-extension", "MIT-SHM" turns an extension off).
    static Result<XvfbServer> start(int width = 1280, int height = 720, std::vector<std::string> extra_args = {});

    XvfbServer(XvfbServer&& other) noexcept;
    XvfbServer& operator=(XvfbServer&&) = delete;
    ~XvfbServer();

    // ":N", for xcb_connect or the DISPLAY variable.
    const std::string& display() const { return display_; }

private:
    XvfbServer() = default;
    pid_t pid_ = -1;
    std::string display_;
};

class PulseServer {
public:
    // Starts a user-mode PulseAudio daemon in a private runtime folder with a null
    // sink "vesko_null" as the default sink. Sets PULSE_SERVER for this process.
    static Result<PulseServer> start();

    PulseServer(PulseServer&& other) noexcept;
    PulseServer& operator=(PulseServer&&) = delete;
    ~PulseServer();

    // "unix:/.../native", the value of PULSE_SERVER for child processes.
    const std::string& server() const { return server_; }

private:
    PulseServer() = default;
    pid_t pid_ = -1;
    std::string runtime_dir_;
    std::string server_;
};

}  // namespace vesko::testing
