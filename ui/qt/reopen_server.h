// The running application's end of the hand-over (ui/state/reopen_request.h): one command
// per connection, "reopen" shows the main window. Another application already listening is
// left alone; a socket file nobody answers on is replaced. GUI thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QLocalServer>

namespace vesko::ui {

class ReopenServer {
public:
    // Listens at path; null when another application answers there or listening fails.
    static std::unique_ptr<ReopenServer> listen(const std::string& path, std::function<void()> on_reopen);
    ~ReopenServer();

private:
    ReopenServer() = default;
    std::unique_ptr<QLocalServer> server_;
    std::function<void()> on_reopen_;
};

}  // namespace vesko::ui
