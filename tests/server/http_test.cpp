// HTTP routes over real sockets.

#include "flyvane/version.hpp"
#include "server/embedded_assets.hpp"
#include "server/net/http_routes.hpp"
#include "tests/support/test_client.hpp"
#include "tests/support/test_relay.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <array>

using namespace rc::test;
using namespace std::chrono_literals;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// The raw literal ends inside the JSON, just after the quote that opens the version value, so the
// last piece supplies the closing quote and brace. Tests compare the body byte for byte, so field
// order and the lack of spaces are part of what they check.
const std::string kPingBody = R"({"proto":1,"app":"flyvane-direct-connect","version":")" + std::string(rc::kVersion) + "\"}";

// A bare TCP connection for what the HTTP client helper hides: several
// requests on one connection, and what the server does when idle.
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port) : socket(io) {
        socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    }

    // Blocks until every byte is handed to the socket, and throws on an error, which fails the
    // test that called it.
    void send(const std::string& bytes) { net::write(socket, net::buffer(bytes)); }

    // Everything received until the peer closes or the time is up.
    std::string receive(std::chrono::milliseconds time, bool* closedByPeer) {
        // Each read's handler starts the next read, so bytes pile up in out until an error ends
        // the chain. The time is an upper bound: once the peer closes, no work is left and the
        // call returns early. closedByPeer is written without a null check.
        std::string out;
        std::array<char, 4096> chunk{};
        bool closed = false;
        std::function<void()> next = [&] {
            socket.async_read_some(net::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
                // Appended before the error is looked at, so bytes delivered together with an
                // error would still be kept.
                out.append(chunk.data(), n);
                if (ec) {
                    // End of stream and a reset both count as closed by the peer;
                    // operation_aborted comes from our own cancel below and does not.
                    closed = ec != net::error::operation_aborted;
                    return;
                }
                next();
            });
        };
        next();
        // An io_context that has run out of work stays stopped, so without this a second receive
        // on the same connection would return at once with nothing.
        io.restart();
        io.run_for(time);
        if (!closed) {
            // The pending read refers to chunk, out, closed and next, all locals of this call, so
            // its handler has to run before they go out of scope.
            socket.cancel();
            io.restart();
            io.run();
        }
        *closedByPeer = closed;
        return out;
    }

private:
    // Declared before the socket, which is built on it and must be destroyed first.
    net::io_context io;
    tcp::socket socket;
};

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    // The search resumes one character further on, so overlapping matches count too: "aa" occurs
    // twice in "aaa".
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++count;
    }
    return count;
}

}  // namespace

TEST(Http, PingAnswersTheDiscoveryJson) {
    TestRelay relay;
    for (const char* target : {"/api/ping", "/api/ping?x=1"}) {
        HttpResult res = httpGet(relay.port, target);
        ASSERT_TRUE(res.ok) << target;
        EXPECT_EQ(res.status, 200u);
        EXPECT_EQ(res.body, kPingBody);
        ASSERT_TRUE(res.header("content-type"));
        EXPECT_EQ(*res.header("content-type"), "application/json");
        ASSERT_TRUE(res.header("cache-control"));
        EXPECT_EQ(*res.header("cache-control"), "no-store");
    }
}

TEST(Http, EveryEmbeddedFileIsServedWithItsTypeWithOrWithoutQuery) {
    TestRelay relay;
    for (std::uint64_t i = 0; i < rc::server::embeddedAssetCount; ++i) {
        const auto& asset = rc::server::embeddedAssets[i];
        // Built from pointer and size, since an asset may hold zero bytes that would cut a C
        // string short.
        const std::string bytes(reinterpret_cast<const char*>(asset.data), static_cast<std::size_t>(asset.size));
        const std::string path = std::string("/") + asset.path;
        // For index.html the targets are /index.html, /index.html?v=2&x=%20 and /index.html#frag;
        // all three must give the same bytes.
        for (const std::string& target : {path, path + "?v=2&x=%20", path + "#frag"}) {
            HttpResult res = httpGet(relay.port, target);
            ASSERT_TRUE(res.ok) << target;
            EXPECT_EQ(res.status, 200u) << target;
            EXPECT_EQ(res.body, bytes) << target;
            ASSERT_TRUE(res.header("content-type")) << target;
            EXPECT_EQ(*res.header("content-type"), rc::server::mimeTypeFor(asset.path)) << target;
            // Only the absence of the header is checked here, whereas /api/ping must send
            // no-store.
            EXPECT_FALSE(res.header("cache-control")) << target;
        }
    }
}

TEST(Http, RootIsTheIndexPage) {
    TestRelay relay;
    const rc::server::EmbeddedAsset* index = rc::server::findEmbeddedAsset("index.html");
    if (index == nullptr) {
        GTEST_SKIP() << "web/index.html is not in this build";
    }
    for (const char* target : {"/", "/?from=qr", "/index.html"}) {
        HttpResult res = httpGet(relay.port, target);
        ASSERT_TRUE(res.ok);
        EXPECT_EQ(res.status, 200u) << target;
        EXPECT_EQ(res.body, std::string(reinterpret_cast<const char*>(index->data), index->size)) << target;
        EXPECT_EQ(*res.header("content-type"), "text/html") << target;
    }
}

TEST(Http, UnknownPathsAre404) {
    TestRelay relay;
    // Paths are matched literally: case counts, %69 is not decoded to "i", dot segments are not
    // resolved, and doubled or trailing slashes are not dropped. A plain GET of a WebSocket path
    // is a 404 as well.
    for (const char* target : {"/Index.html", "/css/", "/css", "/favicon.ico", "/api/ping/", "/api", "/%69ndex.html",
                               "/./index.html", "/js/../index.html", "//index.html", "/index.html/", "/ws/game",
                               "/ws/controller", "/ws/game?x=1"}) {
        HttpResult res = httpGet(relay.port, target);
        ASSERT_TRUE(res.ok) << target;
        EXPECT_EQ(res.status, 404u) << target;
        EXPECT_FALSE(res.header("cache-control")) << target;
    }
}

TEST(Http, HeadAnswersHeadersOnlyAndOtherMethodsAre405) {
    TestRelay relay;
    HttpResult head = httpGet(relay.port, "/api/ping", {}, "HEAD");
    ASSERT_TRUE(head.ok);
    EXPECT_EQ(head.status, 200u);
    EXPECT_TRUE(head.body.empty());
    // HEAD must announce the length that GET would send, although its own body is empty.
    EXPECT_EQ(*head.header("content-length"), std::to_string(kPingBody.size()));
    for (const char* method : {"POST", "PUT", "DELETE"}) {
        HttpResult res = httpGet(relay.port, "/api/ping", {}, method);
        ASSERT_TRUE(res.ok) << method;
        EXPECT_EQ(res.status, 405u) << method;
    }
}

TEST(Http, KeepAliveServesSeveralRequestsThenClosesWhenIdle) {
    rc::server::ServerLimits options;
    // The first receive waits 150 ms, well under this limit, so the connection must still be open;
    // the second waits up to 3 s, long enough to see the idle close.
    options.keepAliveTimeout = 300ms;
    TestRelay relay(options);
    RawConnection connection(relay.port);
    const std::string request = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    connection.send(request + request);  // pipelined
    bool closed = false;
    std::string first = connection.receive(150ms, &closed);
    EXPECT_FALSE(closed);
    EXPECT_EQ(occurrences(first, kPingBody), 2u);
    connection.send(request);
    std::string rest = connection.receive(3s, &closed);
    EXPECT_EQ(occurrences(rest, kPingBody), 1u);
    EXPECT_TRUE(closed) << "an idle keep-alive connection stays open";
}

TEST(Http, OversizedRequestsAreRefused) {
    TestRelay relay;
    // The filler alone is 9000 bytes of header, which must give 431; the 5000-byte body further
    // down must give 413 instead.
    HttpResult res = httpGet(relay.port, "/api/ping", {{"X-Filler", std::string(9000, 'a')}});
    ASSERT_TRUE(res.ok);
    EXPECT_EQ(res.status, 431u);

    RawConnection connection(relay.port);
    connection.send("POST /api/ping HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'));
    bool closed = false;
    std::string answer = connection.receive(3s, &closed);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
    EXPECT_TRUE(closed);
}

TEST(Http, ServerStaysUsableAfterGarbage) {
    TestRelay relay;
    {
        RawConnection connection(relay.port);
        // No particular answer is required, only that the server closes; the request after this
        // block then goes over a new connection.
        connection.send("\x01\x02 not http at all\r\n\r\n");
        bool closed = false;
        connection.receive(3s, &closed);
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(httpGet(relay.port, "/api/ping").status, 200u);
}

TEST(Http, ARequestThatDeclaresABodyIsRefusedAndTheConnectionClosed) {
    struct Case {
        const char* head;  // request line and headers, without the blank line
        const char* body;
        const char* status;
    };
    // One declared byte is enough for a 413, and on a WebSocket path it comes before the 404 a
    // plain GET gets. Any Transfer-Encoding gives 400: the chunked case stops in the middle of its
    // chunk-size line, so the answer cannot wait for a complete body, and the identity case sends
    // no body at all.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 3", "abc", "HTTP/1.1 413"},
        {"GET /ws/game HTTP/1.1\r\nHost: x\r\nContent-Length: 1", "a", "HTTP/1.1 413"},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked", "1;eeeeeeee", "HTTP/1.1 400"},
        {"GET /api/ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity", "", "HTTP/1.1 400"},
    };
    TestRelay relay;
    for (const Case& c : cases) {
        RawConnection connection(relay.port);
        connection.send(std::string(c.head) + "\r\n\r\n" + c.body);
        bool closed = false;
        std::string answer = connection.receive(5s, &closed);
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.head << "\n" << answer;
        EXPECT_TRUE(closed) << c.head;
    }
    // An empty body is no body.
    RawConnection connection(relay.port);
    connection.send("GET /api/ping HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(occurrences(connection.receive(300ms, &closed), kPingBody), 1u);
    // Holds only while the default keep-alive timeout is longer than the 300 ms spent receiving.
    EXPECT_FALSE(closed);
}

TEST(Http, PastTheConnectionCapANewConnectionIsClosedAtOnce) {
    rc::server::ServerLimits limits;
    limits.maxConnections = 4;
    TestRelay relay(limits);
    // Held by pointer because an io_context can be neither copied nor moved, so a RawConnection
    // cannot sit in a vector directly.
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<RawConnection>(relay.port));
    }
    // The server takes them in order; the fifth finds the cap reached.
    RawConnection extra(relay.port);
    bool closed = false;
    // The close must come without a single byte, not even an HTTP error answer.
    EXPECT_EQ(extra.receive(5s, &closed), "");
    EXPECT_TRUE(closed);

    // Destroying one connection frees a place, but the server notices the close in its own time,
    // so the request is repeated until it succeeds or 5 s pass.
    held.pop_back();
    EXPECT_TRUE(eventually([&] { return httpGet(relay.port, "/api/ping").status == 200u; }, 5s));
}
