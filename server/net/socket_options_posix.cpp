// SO_REUSEADDR on POSIX only lets a port in TIME_WAIT be bound again.

#include "server/net/socket_options.hpp"

#include <sys/resource.h>

namespace rc::server {

void allowAddressReuse(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

void allowAddressReuse(boost::asio::ip::tcp::socket& socket, boost::system::error_code& ec) {
    socket.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

// An ICMP port unreachable only fails a later receive on a connected UDP
// socket; this one is never connected.
void prepareDatagramSocket(boost::asio::ip::udp::socket& /*socket*/, boost::system::error_code& ec) { ec = {}; }

std::uint64_t descriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 0;
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace rc::server
