#pragma once
// Internal to the server layer: what the listener and the sessions share.
// Beast-heavy; include only from server/net/*.cpp.

#include "server/net/http_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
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

using Request = http::request<http::string_body>;

// A live connection as the server sees it at stop.
class Session {
public:
    virtual ~Session() = default;
    virtual void shutdown() = 0;  // orderly: WebSocket close 1000, HTTP socket closed
    virtual void abort() = 0;     // the socket is closed at once
};

struct ServerState {
    explicit ServerState(const ServerLimits& o) : limits(o) {}

    const ServerLimits limits;
    std::function<HttpResponse(std::string_view)> getRoute;  // empty until setupRoutes
    std::map<std::string, WebSocketRoute, std::less<>> webSocketRoutes;

    // Worker thread only from here on.
    std::unordered_set<Session*> sessions;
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

// The socket's executor must be a strand of the worker context.
void startHttpSession(tcp::socket socket, ServerState& state);

// Takes over a connection whose upgrade request has been read and accepted.
void startWebSocketSession(beast::tcp_stream stream, Request request, const WebSocketRoute& route,
                           ServerState& state);

}  // namespace rc::server::detail
