// SO_REUSEADDR on POSIX only lets a port in TIME_WAIT be bound again.

#include "server/net/socket_options.hpp"

namespace rc::server {

void allowAddressReuse(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

void allowAddressReuse(boost::asio::ip::tcp::socket& socket, boost::system::error_code& ec) {
    socket.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

}  // namespace rc::server
