#pragma once
// Address reuse for the listener and the port probe: a port in TIME_WAIT may
// be bound again, a port another program listens on may not. The systems
// differ, so each has its own implementation file beside this one.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace rc::server {

void allowAddressReuse(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);
void allowAddressReuse(boost::asio::ip::tcp::socket& socket, boost::system::error_code& ec);

}  // namespace rc::server
