// On Windows SO_REUSEADDR would let a bind succeed on a port another program
// listens on, so the socket claims the address exclusively instead; Windows
// rebinds ports in TIME_WAIT without help.

#include "server/net/socket_options.hpp"

#include <mswsock.h>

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

// Winsock fails the next receive with WSAECONNRESET after an ICMP port
// unreachable for any earlier send (a phone that left): turned off.
void prepareDatagramSocket(boost::asio::ip::udp::socket& socket, boost::system::error_code& ec) {
    BOOL report = FALSE;
    DWORD returned = 0;
    if (WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
                 nullptr) == SOCKET_ERROR) {
        ec.assign(WSAGetLastError(), boost::asio::error::get_system_category());
        return;
    }
    ec = {};
}

// Winsock sockets are not bounded by a descriptor table.
std::uint64_t descriptorLimit() { return 0; }

}  // namespace rc::server
