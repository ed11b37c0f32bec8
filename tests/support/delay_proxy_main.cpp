// The delay proxy as a program, for the browser tests: arguments are the
// target port and the delay each way in ms; prints the proxy's port on one
// line and forwards until its standard input closes.

#include "tests/support/delay_proxy.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: flyvane_delay_proxy TARGET_PORT DELAY_MS\n");
        return 2;
    }
    rc::test::DelayProxy proxy(static_cast<std::uint16_t>(std::atoi(argv[1])),
                               std::chrono::milliseconds(std::atoi(argv[2])));
    std::printf("%u\n", unsigned{proxy.port()});
    std::fflush(stdout);
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    return 0;
}
