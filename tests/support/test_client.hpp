#pragma once
// Loopback clients for the tests: a WebSocket client whose reads run on a
// shared background thread (so pings are answered and every message is kept
// in order), and a plain HTTP GET.

#include "tests/support/eventually.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rc::test {

using namespace std::chrono_literals;

struct HttpResult {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    bool ok = false;  // a whole response was read

    const std::string* header(const std::string& lowerName) const {
        auto it = headers.find(lowerName);
        return it == headers.end() ? nullptr : &it->second;
    }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

HttpResult httpGet(std::uint16_t port, const std::string& target, const Headers& headers = {},
                   const std::string& method = "GET");

struct Message {
    std::string text;
    bool binary = false;
};

// A ping frame from the server, as it arrived.
struct PingFrame {
    std::string payload;
    std::chrono::steady_clock::time_point at;
};

class WebSocketClient {
public:
    struct Options {
        Headers headers;             // extra upgrade request headers
        bool readAutomatically = true;  // false: a peer that never reads
        int receiveBufferBytes = 0;  // SO_RCVBUF before connecting; 0 keeps the default
        std::string localAddress;    // a loopback address to connect from ("127.0.0.2"); empty: any
    };

    // Connects and completes the opening handshake; nullptr on failure, with
    // the server's HTTP status (0 when none) in *status.
    static std::unique_ptr<WebSocketClient> connect(std::uint16_t port, const std::string& path,
                                                    const Options& options, unsigned* status = nullptr,
                                                    Headers* responseHeaders = nullptr);
    static std::unique_ptr<WebSocketClient> connect(std::uint16_t port, const std::string& path) {
        return connect(port, path, Options{});
    }

    ~WebSocketClient();

    bool send(const std::string& payload, bool binary = false);
    // One message in several frames.
    bool sendFragments(const std::vector<std::string>& parts, bool binary = false);
    bool close(std::uint16_t code = 1000);
    // Sends a ping and waits for the pong with the same payload.
    bool ping(const std::string& payload, std::chrono::milliseconds timeout = 3s);

    // Starts reading for a client created without automatic reads.
    void startReading();

    std::optional<Message> next(std::chrono::milliseconds timeout = 3s);
    std::optional<std::string> nextText(std::chrono::milliseconds timeout = 3s) {
        auto m = next(timeout);
        return m ? std::optional<std::string>(m->text) : std::nullopt;
    }
    // True when no message and no close arrives within the time.
    bool quietFor(std::chrono::milliseconds time);

    // Waits for the connection to end; the close code received, 0 for an
    // end without close frame, nullopt when still open after the timeout.
    std::optional<std::uint16_t> waitClosed(std::chrono::milliseconds timeout = 3s);
    bool isClosed() const;
    std::string closeReason() const;  // the close frame's reason; empty while open or without one
    std::size_t received() const;  // messages received so far, taken or not
    std::vector<PingFrame> pingsReceived() const;  // every ping so far, in order (the client answers them)

    struct State;

private:
    explicit WebSocketClient(std::shared_ptr<State> state);
    std::shared_ptr<State> state;
};

}  // namespace rc::test
