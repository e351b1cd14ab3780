// Private test networks: network namespaces joined by veth pairs on a bridge,
// so broadcast traffic never touches the machine's own interfaces.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace vesko::testing {

class TestNetwork {
public:
    // Creates `hosts` namespaces, host i with address 10.77.0.(i+1)/24 on eth0, all on one
    // bridge in a namespace of its own. Needs root and the ip command; the error says why not.
    static Result<TestNetwork> create(int hosts);

    TestNetwork(TestNetwork&& other) noexcept;
    TestNetwork& operator=(TestNetwork&&) = delete;
    ~TestNetwork();

    // "10.77.0.N" of host i.
    static std::string address(int host);
    static uint32_t address_value(int host);
    // The namespace name, for `ip netns exec NAME ...`.
    const std::string& name(int host) const { return hosts_[static_cast<size_t>(host)]; }

    // Runs fn on a new thread that has joined host i's namespace, and waits for it.
    void run_in(int host, const std::function<void()>& fn) const;

private:
    TestNetwork() = default;
    std::string hub_;
    std::vector<std::string> hosts_;
};

}  // namespace vesko::testing
