#pragma once
// A network namespace of the test's own (ip netns), so that a test can add an
// interface while a program runs inside it without touching the machine's
// network: the program sees no network at first. Needs root and iproute2;
// ok() is false without them.

#include <cstdlib>
#include <string>

#include <unistd.h>

namespace rc::test {

class NetNamespace {
public:
    explicit NetNamespace(const std::string& prefix) : name(prefix + "-" + std::to_string(::getpid())) {
        ready = sh("ip netns add " + name);
    }
    ~NetNamespace() {
        if (ready) {
            sh("ip netns del " + name);
        }
    }
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    bool ok() const { return ready; }
    const std::string& id() const { return name; }

    // A dummy interface (an empty bridge where the kernel has no dummy
    // driver), up, with the address: no traffic leaves the namespace.
    bool addInterface(const std::string& interface, const std::string& address) const {
        const std::string in = "ip netns exec " + name + " ip ";
        return (sh(in + "link add " + interface + " type dummy") || sh(in + "link add " + interface + " type bridge")) &&
               sh(in + "addr add " + address + "/24 dev " + interface) && sh(in + "link set " + interface + " up");
    }

private:
    static bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

    std::string name;
    bool ready = false;
};

}  // namespace rc::test
