// The host's answer to LAN discovery: the body of "host-discovery".
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/socket.h"
#include "core/protocol/wire.h"

namespace vesko {

struct DiscoveryResponder {
    std::string name;  // the host's advertised name
    Socket socket;     // UDP 0.0.0.0:P+2
    std::shared_ptr<std::atomic<bool>> enabled;
    uint16_t port = 0;  // the control port P
    // This PC's displays as listed to viewers, enumerated afresh for every reply.
    std::function<std::vector<DisplayInfo>()> displays;
    // Ends the loop when set and the socket is shut down; production never sets it.
    std::shared_ptr<std::atomic<bool>> quit;
};

// The socket for port P + 2: IPv4, address reuse, no timeout, no broadcast.
Result<Socket> open_discovery_socket(uint16_t port);

// Answers every probe while enabled; returns only when quit is set.
void run_discovery_responder(DiscoveryResponder responder);

// The reply this host sends now.
Bytes build_discovery_reply(const std::string& name, uint16_t port, const std::vector<DisplayInfo>& displays);

}  // namespace vesko
