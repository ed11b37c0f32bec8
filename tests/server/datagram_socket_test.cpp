// The data channel's UDP socket, prepared as the relay prepares it, on
// loopback: a datagram it sends to a closed port (an ICMP port-unreachable
// comes back) does not end its reads. Natively and, in the Windows build,
// under Wine.

#include "server/net/socket_options.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>

namespace net = boost::asio;
using net::ip::udp;
using namespace std::chrono_literals;

namespace {

const udp::endpoint kLoopbackAnyPort(net::ip::address_v4::loopback(), 0);

// A loopback port nothing listens on: bound, then closed again.
udp::endpoint closedPort(net::io_context& io) {
    udp::socket socket(io, kLoopbackAnyPort);
    udp::endpoint closed = socket.local_endpoint();
    socket.close();
    return closed;
}

struct Received {
    boost::system::error_code ec;
    std::string text;
};

// The socket's next read, or nothing within the deadline.
std::optional<Received> receive(net::io_context& io, udp::socket& socket) {
    std::optional<Received> received;
    std::array<char, 64> data{};
    udp::endpoint from;
    socket.async_receive_from(net::buffer(data), from, [&](boost::system::error_code ec, std::size_t n) {
        received = Received{ec, std::string(data.data(), n)};
    });
    io.restart();
    io.run_for(10s);
    if (!received) {
        socket.cancel();
        io.restart();
        io.run();
        return std::nullopt;
    }
    return received;
}

}  // namespace

TEST(DatagramSocket, KeepsReceivingAfterSendingToAClosedPort) {
    net::io_context io;
    udp::socket relay(io, kLoopbackAnyPort);
    boost::system::error_code ec;
    rc::server::prepareDatagramSocket(relay, ec);
    ASSERT_FALSE(ec) << ec.message();

    udp::socket peer(io, kLoopbackAnyPort);
    const udp::endpoint closed = closedPort(io);
    // Each round's refusal comes back before the peer's datagram, which the
    // read must still deliver, every time.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        relay.send_to(net::buffer("unheard", 7), closed, 0, ec);
        ASSERT_FALSE(ec) << ec.message();
        const std::string text = "state " + std::to_string(round);
        peer.send_to(net::buffer(text), relay.local_endpoint());

        const std::optional<Received> received = receive(io, relay);
        ASSERT_TRUE(received) << "no datagram within 10 s";
        ASSERT_FALSE(received->ec) << received->ec.message();
        EXPECT_EQ(received->text, text);
    }
}
