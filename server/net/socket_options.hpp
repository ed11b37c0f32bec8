#pragma once
// Where the systems differ for the server's sockets, each with its own
// implementation file beside this one.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>

namespace rc::server {

// Address reuse for the listener and the port probe: a port in TIME_WAIT may
// be bound again, a port another program listens on may not.
void allowAddressReuse(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);
void allowAddressReuse(boost::asio::ip::tcp::socket& socket, boost::system::error_code& ec);

// Once the data channel's UDP socket is open: where a system would end it
// on an ICMP error for an earlier send, it must not.
void prepareDatagramSocket(boost::asio::ip::udp::socket& socket, boost::system::error_code& ec);

// The process's soft limit of open descriptors; 0 when the system sets none.
std::uint64_t descriptorLimit();

}  // namespace rc::server
