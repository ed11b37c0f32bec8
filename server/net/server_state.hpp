#pragma once
// Internal to the server layer: what the listener and the sessions share.
// Beast-heavy; include only from server/net/*.cpp.

#include "server/net/connection_gate.hpp"
#include "server/net/http_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>

namespace rc::server::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Only headers are ever read: no route takes a body.
using Request = http::request<http::empty_body>;
using Response = http::response<http::string_body>;

// A live connection as the server sees it at stop.
class Session {
public:
    virtual ~Session() = default;
    virtual void shutdown() = 0;  // orderly: WebSocket close 1000, HTTP socket closed
    virtual void abort() = 0;     // the socket is closed at once
};

struct ServerState {
    // `workerContext` need not be constructed yet; it is only used once the
    // server runs.
    ServerState(const ServerLimits& o, std::size_t maxConnections, net::io_context& workerContext)
        : limits(o), gate(o.maxConnectionsPerAddress, maxConnections), worker(workerContext) {}

    const ServerLimits limits;
    ConnectionGate gate;  // any thread
    std::function<HttpResponse(std::string_view)> getRoute;  // empty until setupRoutes
    std::map<std::string, std::function<HttpResponse()>, std::less<>> getRoutes;  // before getRoute
    std::map<std::string, WebSocketRoute, std::less<>> webSocketRoutes;

    // Every session's handlers run here, on its one thread: sessions
    // need no strand, and the set below no lock.
    net::io_context& worker;

    // Worker thread only from here on.
    std::unordered_set<Session*> sessions;
    // The message the worker reads last has another behind it, already
    // received: it will be relayed within a turn of the worker.
    bool inputAtHand = false;
    std::uint64_t readsDone = 0;  // reads completed on the worker, of every session
    std::uint64_t gatheredWrites = 0;  // batches of frames handed to the socket, of every session
    bool stopping = false;
    std::function<void()> onLastSession;  // called once the set empties while stopping

    // False when the server is stopping: the caller closes its socket.
    bool add(Session* session) {
        if (stopping) {
            return false;
        }
        sessions.insert(session);
        return true;
    }

    void remove(Session* session) {
        if (sessions.erase(session) != 0 && stopping && sessions.empty() && onLastSession) {
            onLastSession();
        }
    }

    const WebSocketRoute* findWebSocketRoute(std::string_view path) const {
        auto it = webSocketRoutes.find(path);
        return it == webSocketRoutes.end() ? nullptr : &it->second;
    }
};

// The request reader's limits: the header limit, and a buffer that holds a
// whole header block plus the first bytes after it.
using RequestParser = http::request_parser<http::empty_body>;
inline void limitRequestParser(RequestParser& parser, const ServerLimits& limits) {
    parser.header_limit(static_cast<std::uint32_t>(limits.maxRequestHeaderBytes));
}
inline std::size_t requestBufferBytes(const ServerLimits& limits) { return limits.maxRequestHeaderBytes + 1024; }

// What to do with one request, decided from its header alone: answer it, or
// hand the connection to a WebSocket route.
struct RequestDecision {
    const WebSocketRoute* upgradeRoute = nullptr;  // set: hand over, no answer
    HttpResponse response;
    bool keepAlive = false;
    bool headOnly = false;  // HEAD: the GET answer's headers without its body
    Admission admission;    // with upgradeRoute: the route's admission check
};
RequestDecision decideRequest(const Request& request, const ServerState& state, std::string_view remoteAddress = {});

// The answer as it goes on the wire.
Response wireResponse(const HttpResponse& answer, unsigned version, bool keepAlive, bool headOnly);

// The socket's executor must be the worker context's.
void startHttpSession(tcp::socket socket, ConnectionSlot slot, ServerState& state);

// Takes over a connection whose upgrade request has been read and accepted,
// with the bytes that arrived after the request.
void startWebSocketSession(beast::tcp_stream stream, std::string earlyBytes, Request request,
                           const WebSocketRoute& route, ConnectionSlot slot, ServerState& state,
                           Admission admission = {});

}  // namespace rc::server::detail
