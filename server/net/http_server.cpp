#include "server/net/http_server.hpp"

#include "server/net/server_state.hpp"
#include "server/net/socket_options.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <optional>
#include <thread>
#include <vector>

namespace rc::server {

using namespace detail;

namespace {

// Handlers report their failures as results; anything thrown anyway (out of
// memory) must not end the thread that serves every connection.
void runContext(net::io_context& context) {
    for (;;) {
        try {
            context.run();
            return;
        } catch (...) {
        }
    }
}

}  // namespace

struct HttpServer::Impl {
    Impl(std::string address, std::uint16_t p, const ServerLimits& limits)
        : bindAddress(std::move(address)), port(p), state(limits, connectionCap(limits, descriptorLimit()), workerContext) {}

    ~Impl() {
        // Sessions still pending die with the contexts below; none of them
        // may reach the stop timer, which goes first.
        state.onLastSession = nullptr;
    }

    void accept() {
        acceptor.async_accept(workerContext.get_executor(), [this](beast::error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted || !acceptor.is_open()) {
                return;
            }
            if (ec) {
                // Out of descriptors and the like: let the system recover
                // instead of spinning on the error.
                acceptRetry.expires_after(std::chrono::milliseconds(50));
                acceptRetry.async_wait([this](beast::error_code waitEc) {
                    if (!waitEc && acceptor.is_open()) {
                        accept();
                    }
                });
                return;
            }
            admit(std::move(socket));
            accept();
        });
    }

    // Past a cap the connection is closed at once: it costs one descriptor
    // for an instant, and the other addresses keep being served.
    void admit(tcp::socket socket) {
        try {
            beast::error_code ec;
            const tcp::endpoint remote = socket.remote_endpoint(ec);
            if (ec) {
                return;  // already gone
            }
            ConnectionSlot slot = state.gate.admit(remote.address().to_string());
            if (!slot) {
                socket.close(ec);
                return;
            }
            socket.set_option(tcp::no_delay(true), ec);
            startHttpSession(std::move(socket), std::move(slot), state);
        } catch (...) {
            // Out of memory for one session must not stop the accepting.
        }
    }

    // Worker thread: closes every session, cutting them after the grace time.
    void beginStop() {
        state.stopping = true;
        if (state.sessions.empty()) {
            return;
        }
        state.onLastSession = [this] { stopDeadline.cancel(); };
        std::vector<Session*> open(state.sessions.begin(), state.sessions.end());
        for (Session* session : open) {
            session->shutdown();
        }
        stopDeadline.expires_after(state.limits.stopGrace);
        stopDeadline.async_wait([this](beast::error_code ec) {
            if (ec) {
                return;
            }
            std::vector<Session*> left(state.sessions.begin(), state.sessions.end());
            for (Session* session : left) {
                session->abort();
            }
        });
    }

    std::string bindAddress;
    std::uint16_t port;
    // Everything a session's destruction touches is declared before the
    // contexts, so sessions freed with them still find it.
    ServerState state;
    net::io_context acceptContext{1};
    net::io_context workerContext{1};
    tcp::acceptor acceptor{acceptContext};
    net::steady_timer acceptRetry{acceptContext};
    net::steady_timer stopDeadline{workerContext};
    std::optional<net::executor_work_guard<net::io_context::executor_type>> workerGuard;
    std::thread acceptThread;
    std::thread workerThread;
    std::uint16_t boundPort = 0;
    bool running = false;
};

HttpServer::HttpServer(std::string bindAddress, std::uint16_t port, ServerLimits limits)
    : impl(std::make_unique<Impl>(std::move(bindAddress), port, limits)) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::setupRoutes() { impl->state.getRoute = &routeGet; }

void HttpServer::addGetRoute(std::string path, std::function<HttpResponse()> answer) {
    impl->state.getRoutes.insert_or_assign(std::move(path), std::move(answer));
}

void HttpServer::addWebSocketRoute(std::string path, WebSocketRoute route) {
    impl->state.webSocketRoutes.insert_or_assign(std::move(path), std::move(route));
}

void HttpServer::start() {
    Impl& s = *impl;
    if (s.running) {
        return;
    }
    beast::error_code ec;
    const net::ip::address address = net::ip::make_address(s.bindAddress.empty() ? "0.0.0.0" : s.bindAddress, ec);
    if (ec) {
        return;  // not an IP literal: nothing to listen on
    }
    const tcp::endpoint endpoint(address, s.port);
    s.acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        allowAddressReuse(s.acceptor, ec);
        ec = {};
        s.acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        s.acceptor.listen(net::socket_base::max_listen_connections, ec);
    }
    tcp::endpoint local;
    if (!ec) {
        local = s.acceptor.local_endpoint(ec);
    }
    if (ec) {
        beast::error_code ignored;
        s.acceptor.close(ignored);
        return;
    }
    s.boundPort = local.port();
    // A server stopped before may be started again.
    s.state.stopping = false;
    s.state.onLastSession = nullptr;
    s.acceptContext.restart();
    s.workerContext.restart();
    s.accept();
    s.workerGuard.emplace(s.workerContext.get_executor());
    s.workerThread = std::thread([&s] { runContext(s.workerContext); });
    s.acceptThread = std::thread([&s] { runContext(s.acceptContext); });
    s.running = true;
}

bool HttpServer::isRunning() const { return impl->running; }

void HttpServer::stop() {
    Impl& s = *impl;
    if (!s.running) {
        return;
    }
    // No new connections: once the accept thread is gone, every accepted
    // socket has been handed to the worker ahead of the stop below.
    net::post(s.acceptContext, [&s] {
        beast::error_code ignored;
        s.acceptor.close(ignored);
        s.acceptRetry.cancel();
    });
    s.acceptThread.join();

    net::post(s.workerContext, [&s] { s.beginStop(); });
    s.workerGuard.reset();
    s.workerThread.join();  // returns once the last session has ended
    s.boundPort = 0;
    s.running = false;
}

net::io_context& HttpServer::worker() { return impl->workerContext; }

const std::string& HttpServer::bindAddress() const { return impl->bindAddress; }

std::uint16_t HttpServer::port() const { return impl->port; }

std::uint16_t HttpServer::boundPort() const { return impl->boundPort; }

}  // namespace rc::server
