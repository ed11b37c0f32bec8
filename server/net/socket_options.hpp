#pragma once
// Address reuse for the listener and the port probe. On POSIX systems
// SO_REUSEADDR only lets a port in TIME_WAIT be bound again. On Windows it
// would let the bind succeed on a port another program listens on, so there
// the socket claims the address exclusively instead; Windows rebinds ports
// in TIME_WAIT without help.

#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

namespace rc::server {

template <typename Socket>
void allowAddressReuse(Socket& socket, boost::system::error_code& ec) {
#ifdef _WIN32
    using ExclusiveAddressUse = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    socket.set_option(ExclusiveAddressUse(true), ec);
#else
    socket.set_option(boost::asio::socket_base::reuse_address(true), ec);
#endif
}

}  // namespace rc::server
