/*
 * Gives tests a one-shot HTTP request and a WebSocket client whose calls block, although the
 * WebSocket work underneath is asynchronous. One background thread runs the shared io_context; a
 * test thread posts an operation to it and waits on a future for the outcome. What the peer sends
 * is collected by a read loop into the client's State under a mutex, and a condition variable
 * wakes the test threads waiting for it. Handlers hold the State by shared pointer, so it can
 * outlive the client object. The HTTP request shares none of this and runs its own io_context on
 * the caller's thread.
 */
#include "tests/support/test_client.hpp"
#include "tests/support/websocket_stream.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cctype>
#include <future>
#include <thread>

namespace rc::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

std::string lower(std::string text) {
    for (char& c : text) {
        // tolower is undefined for negative values, which a plain char can hold, hence the detour
        // through unsigned char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// One background thread drives every WebSocket client of the test process.
class ClientContext {
public:
    static ClientContext& instance() {
        static ClientContext context;
        return context;
    }
    net::io_context& context() { return io; }

private:
    // The guard keeps run() from returning while no client has work pending. Members are built in
    // declaration order, so the thread has to stay last: it uses io at once.
    ClientContext() : guard(io.get_executor()), thread([this] { io.run(); }) {}
    ~ClientContext() {
        guard.reset();
        // Drops reads that are still pending instead of waiting for them, so that the join cannot
        // hang on an open connection.
        io.stop();
        thread.join();
    }

    net::io_context io;
    net::executor_work_guard<net::io_context::executor_type> guard;
    std::thread thread;
};

constexpr auto kOperationTimeout = 5s;

// Runs `start(done)` on the client thread and waits for done(ec).
template <typename Start>
bool runOnClientThread(Start start) {
    // Shared with the handlers, because an operation may finish after the caller has given up
    // waiting and must still find a live promise. `start` has to call done exactly once, since a
    // second set_value throws. Calling this from the client thread itself would block the very
    // thread that has to do the work.
    auto promise = std::make_shared<std::promise<beast::error_code>>();
    auto future = promise->get_future();
    net::post(ClientContext::instance().context(), [start = std::move(start), promise]() mutable {
        start([promise](beast::error_code ec) { promise->set_value(ec); });
    });
    if (future.wait_for(kOperationTimeout) != std::future_status::ready) {
        return false;
    }
    return !future.get();
}

}  // namespace

// `ok` turns true only after the complete response has been parsed; a failed connect, write or
// read, or the timeout, leaves the result at its defaults.
HttpResult httpGet(std::uint16_t port, const std::string& target, const Headers& headers, const std::string& method) {
    HttpResult result;
    net::io_context io;
    beast::tcp_stream stream(io);
    beast::flat_buffer buffer;
    http::request<http::empty_body> request{http::string_to_verb(method), target, 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto& [name, value] : headers) {
        // set() replaces a field of the same name, so a caller's own Host header wins over the one
        // above, and of two equal names the last one counts.
        request.set(name, value);
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    // The answer to HEAD may announce a Content-Length without sending a body; without the skip
    // the parser would wait for those bytes until the timeout.
    parser.skip(method == "HEAD");

    // One deadline for connect, write and read together, not one for each.
    stream.expires_after(kOperationTimeout);
    stream.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
        if (ec) {
            return;
        }
        http::async_write(stream, request, [&](beast::error_code writeEc, std::size_t) {
            if (writeEc) {
                return;
            }
            http::async_read(stream, buffer, parser, [&](beast::error_code readEc, std::size_t) {
                if (readEc) {
                    return;
                }
                auto& res = parser.get();
                result.ok = true;
                result.status = res.result_int();
                for (const auto& field : res) {
                    result.headers[lower(std::string(field.name_string()))] = std::string(field.value());
                }
                result.body = res.body();
            });
        });
    });
    // Returns when the chain of handlers has ended, which is why they may capture this function's
    // locals by reference.
    io.run();
    return result;
}

// Uses the synchronous calls on the caller's thread: errors come out as exceptions, and
// kOperationTimeout does not apply.
void connectBlocking(WebSocketStream& ws, std::uint16_t port, const std::string& path, bool noDelay) {
    auto& socket = beast::get_lowest_layer(ws).socket();
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    if (noDelay) {
        socket.set_option(tcp::no_delay(true));
    }
    ws.handshake("127.0.0.1:" + std::to_string(port), path);
}

struct WebSocketClient::State : std::enable_shared_from_this<WebSocketClient::State> {
    explicit State(net::io_context& io) : ws(io) {}

    // Reads one message and then starts itself again, so one read is pending at a time until an
    // error ends the loop. Beast handles control frames as part of reading, so pings are answered
    // and pongs noticed only while this loop runs.
    void read() {
        ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            std::lock_guard guard(self->mutex);
            if (ec) {
                self->closed = true;
                // The close frame's code when one arrived, even if the TCP
                // teardown after it failed.
                self->closeCode = self->ws.reason().code;
                self->closeReason.assign(self->ws.reason().reason.data(), self->ws.reason().reason.size());
                self->cv.notify_all();
                return;
            }
            self->messages.push_back(Message{beast::buffers_to_string(self->buffer.data()), !self->ws.got_text()});
            ++self->count;
            // async_read appends to the buffer; left in place, this message would be the start of
            // the next one.
            self->buffer.consume(self->buffer.size());
            self->cv.notify_all();
            self->read();
        });
    }

    websocket::stream<beast::tcp_stream> ws;
    websocket::response_type response;
    beast::flat_buffer buffer;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Message> messages;
    // Entries stay for the life of the connection, so a ping proves a new round trip only with a
    // payload not used before on it.
    std::vector<std::string> pongs;
    std::vector<PingFrame> pings;
    // Counts every message read; next() takes messages from the queue but leaves this alone.
    std::size_t count = 0;
    bool closed = false;
    std::uint16_t closeCode = 0;
    std::string closeReason;
};

WebSocketClient::WebSocketClient(std::shared_ptr<State> s) : state(std::move(s)) {}

WebSocketClient::~WebSocketClient() {
    // The socket belongs to the client thread, so it is closed there. No close frame is sent, and
    // a pending read fails, which ends its hold on the State.
    net::post(state->ws.get_executor(), [s = state] {
        beast::error_code ignored;
        beast::get_lowest_layer(s->ws).socket().close(ignored);
    });
}

std::unique_ptr<WebSocketClient> WebSocketClient::connect(std::uint16_t port, const std::string& path,
                                                          const Options& options, unsigned* status,
                                                          Headers* responseHeaders) {
    auto s = std::make_shared<State>(ClientContext::instance().context());
    const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
    bool ok = runOnClientThread([s, endpoint, options, path](auto done) {
        auto& socket = beast::get_lowest_layer(s->ws).socket();
        beast::error_code ec;
        socket.open(tcp::v4(), ec);
        // As browsers do: with Nagle on, a state sent right after the pong
        // to a server ping waited for the server's delayed ACK (~30 ms).
        if (!ec) {
            socket.set_option(tcp::no_delay(true), ec);
        }
        if (!ec && options.receiveBufferBytes > 0) {
            // Set before the connect, because TCP settles its window scaling in the opening
            // handshake.
            socket.set_option(net::socket_base::receive_buffer_size(options.receiveBufferBytes), ec);
        }
        if (!ec && !options.localAddress.empty()) {
            const net::ip::address local = net::ip::make_address(options.localAddress, ec);
            if (!ec) {
                // Port 0 lets the system choose the local port; only the address is fixed.
                socket.bind(tcp::endpoint(local, 0), ec);
            }
        }
        if (ec) {
            done(ec);
            return;
        }
        Headers extra = options.headers;
        s->ws.set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
            for (const auto& [name, value] : extra) {
                req.set(name, value);
            }
        }));
        // The client role sets no idle timeout, so a silent connection stays open while a test
        // waits.
        s->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        // The stream stores this callback and the State owns the stream; a shared pointer here
        // would form a cycle and the State would never be freed.
        s->ws.control_callback([weak = std::weak_ptr<State>(s)](websocket::frame_type kind, beast::string_view payload) {
            auto self = weak.lock();
            if (self && kind == websocket::frame_type::pong) {
                std::lock_guard guard(self->mutex);
                self->pongs.emplace_back(payload);
                self->cv.notify_all();
            } else if (self && kind == websocket::frame_type::ping) {
                std::lock_guard guard(self->mutex);
                self->pings.push_back(PingFrame{std::string(payload), std::chrono::steady_clock::now()});
            }
        });
        socket.async_connect(endpoint, [s, endpoint, path, done](beast::error_code connectEc) mutable {
            if (connectEc) {
                done(connectEc);
                return;
            }
            const std::string host = "127.0.0.1:" + std::to_string(endpoint.port());
            s->ws.async_handshake(s->response, host, path, done);
        });
    });
    if (status != nullptr) {
        *status = s->response.result_int();
    }
    if (responseHeaders != nullptr) {
        responseHeaders->clear();
        for (const auto& field : s->response) {
            responseHeaders->emplace_back(lower(std::string(field.name_string())), std::string(field.value()));
        }
    }
    if (!ok) {
        // After a timeout the connect or handshake may still be running; closing the socket ends
        // it, and the captured pointer keeps the State alive until then.
        net::post(s->ws.get_executor(), [s] {
            beast::error_code ignored;
            beast::get_lowest_layer(s->ws).socket().close(ignored);
        });
        return nullptr;
    }
    std::unique_ptr<WebSocketClient> client(new WebSocketClient(s));
    if (options.readAutomatically) {
        client->startReading();
    }
    return client;
}

// To be called once at most, and not after a connect with readAutomatically: Beast allows a single
// pending read, and the loop renews its own.
void WebSocketClient::startReading() {
    net::post(state->ws.get_executor(), [s = state] { s->read(); });
}

bool WebSocketClient::send(const std::string& payload, bool binary) {
    // A copy that the write handler keeps alive, since the write may outlast the wait in
    // runOnClientThread.
    auto data = std::make_shared<std::string>(payload);
    return runOnClientThread([s = state, data, binary](auto done) {
        s->ws.binary(binary);
        s->ws.async_write(net::buffer(*data), [data, done](beast::error_code ec, std::size_t) { done(ec); });
    });
}

bool WebSocketClient::sendFragments(const std::vector<std::string>& parts, bool binary) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto data = std::make_shared<std::string>(parts[i]);
        // Only the final part ends the message: of three parts, 0 and 1 go out with false and 2
        // with true. An empty list sends nothing and counts as success.
        const bool last = i + 1 == parts.size();
        bool ok = runOnClientThread([s = state, data, binary, last](auto done) {
            s->ws.binary(binary);
            s->ws.async_write_some(last, net::buffer(*data),
                                   [data, done](beast::error_code ec, std::size_t) { done(ec); });
        });
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool WebSocketClient::close(std::uint16_t code) {
    return runOnClientThread([s = state, code](auto done) {
        s->ws.async_close(websocket::close_reason(code), done);
    });
}

// Needs the read loop running, or the pong is never seen. The payload may have at most 125 bytes,
// the protocol's limit for control frames, and ends at its first zero byte because it passes
// through c_str().
bool WebSocketClient::ping(const std::string& payload, std::chrono::milliseconds timeout) {
    if (!runOnClientThread([s = state, payload](auto done) {
            s->ws.async_ping(websocket::ping_data(payload.c_str()), done);
        })) {
        return false;
    }
    std::unique_lock lock(state->mutex);
    return state->cv.wait_for(lock, timeout, [&] {
        return std::find(state->pongs.begin(), state->pongs.end(), payload) != state->pongs.end();
    });
}

std::optional<Message> WebSocketClient::next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state->mutex);
    // Messages that came before the close are still handed out one by one; nothing is returned
    // only once the queue is empty and the connection closed, or time ran out.
    if (!state->cv.wait_for(lock, timeout, [&] { return !state->messages.empty() || state->closed; }) ||
        state->messages.empty()) {
        return std::nullopt;
    }
    Message m = std::move(state->messages.front());
    state->messages.pop_front();
    return m;
}

bool WebSocketClient::quietFor(std::chrono::milliseconds time) {
    std::unique_lock lock(state->mutex);
    // A message still queued from earlier, or a close, makes this false at once, so take the
    // expected messages with next() first.
    return !state->cv.wait_for(lock, time, [&] { return !state->messages.empty() || state->closed; });
}

// Relies on the read loop to notice the end. An empty result means still open after the timeout,
// while 0 means closed without a code.
std::optional<std::uint16_t> WebSocketClient::waitClosed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state->mutex);
    if (!state->cv.wait_for(lock, timeout, [&] { return state->closed; })) {
        return std::nullopt;
    }
    return state->closeCode;
}

std::string WebSocketClient::closeReason() const {
    std::lock_guard guard(state->mutex);
    return state->closeReason;
}

bool WebSocketClient::isClosed() const {
    std::lock_guard guard(state->mutex);
    return state->closed;
}

std::size_t WebSocketClient::received() const {
    std::lock_guard guard(state->mutex);
    return state->count;
}

std::vector<PingFrame> WebSocketClient::pingsReceived() const {
    std::lock_guard guard(state->mutex);
    return state->pings;
}

}  // namespace rc::test
