// On Windows SO_REUSEADDR would let a bind succeed on a port another program
// listens on, so the socket claims the address exclusively instead; Windows
// rebinds ports in TIME_WAIT without help.

#include "server/net/socket_options.hpp"

namespace rc::server {

namespace {

using ExclusiveAddressUse = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;

}  // namespace

void allowAddressReuse(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
    acceptor.set_option(ExclusiveAddressUse(true), ec);
}

void allowAddressReuse(boost::asio::ip::tcp::socket& socket, boost::system::error_code& ec) {
    socket.set_option(ExclusiveAddressUse(true), ec);
}

}  // namespace rc::server
