#include "platform/testing/test_network.h"

#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <fmt/format.h>

namespace vesko::testing {

namespace {

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

}  // namespace

Result<TestNetwork> TestNetwork::create(int hosts) {
    if (::geteuid() != 0) return fail("test networks need root");
    if (run("ip -V") != 0) return fail("the ip command is missing (iproute2)");
    TestNetwork net;
    const std::string prefix = fmt::format("vesko{}t{}", ::getpid(), reinterpret_cast<uintptr_t>(&net) % 100000);
    net.hub_ = prefix + "hub";
    if (run("ip netns add " + net.hub_) != 0) return fail("ip netns add failed (no namespace support here?)");
    const bool ok = run(fmt::format("ip -n {0} link add br0 type bridge && ip -n {0} link set br0 up", net.hub_)) == 0;
    if (!ok) return fail("cannot create a bridge in the test namespace");
    for (int i = 0; i < hosts; ++i) {
        const std::string ns = fmt::format("{}h{}", prefix, i);
        if (run("ip netns add " + ns) != 0) return fail("ip netns add failed");
        net.hosts_.push_back(ns);
        const std::string cmd = fmt::format(
            "ip -n {hub} link add p{i} type veth peer name eth0 netns {ns} && "
            "ip -n {hub} link set p{i} master br0 up && "
            "ip -n {ns} addr add {addr}/24 dev eth0 && ip -n {ns} link set eth0 up && ip -n {ns} link set lo up",
            fmt::arg("hub", net.hub_), fmt::arg("i", i), fmt::arg("ns", ns), fmt::arg("addr", address(i)));
        if (run(cmd) != 0) return fail(fmt::format("cannot wire host {} into the test network", i));
    }
    return net;
}

TestNetwork::TestNetwork(TestNetwork&& other) noexcept : hub_(std::move(other.hub_)), hosts_(std::move(other.hosts_)) {
    other.hub_.clear();
    other.hosts_.clear();
}

TestNetwork::~TestNetwork() {
    for (const auto& ns : hosts_) run("ip netns del " + ns);
    if (!hub_.empty()) run("ip netns del " + hub_);
}

std::string TestNetwork::address(int host) { return fmt::format("10.77.0.{}", host + 1); }
uint32_t TestNetwork::address_value(int host) { return 0x0A4D0000u | static_cast<uint32_t>(host + 1); }

void TestNetwork::run_in(int host, const std::function<void()>& fn) const {
    const std::string path = "/run/netns/" + name(host);
    std::thread t([&] {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
        ::close(fd);
        fn();
    });
    t.join();
}

}  // namespace vesko::testing
