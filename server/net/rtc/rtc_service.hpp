#pragma once
// The relay's side of the phone's data channel: one UDP socket answering
// ICE-lite checks, and one peer (DTLS, SCTP, DCEP) per controller
// connection that offered. Asio, OpenSSL and usrsctp stay in the .cpp files.
//
// Threads: start and stop run on the thread that starts the server; every
// other call, the socket's handlers, the timer, DTLS and every usrsctp call
// run on the HTTP server's worker thread, as the WebSocket sessions do, so
// the peers need no lock. States go to the hub from there, under the hub's
// own mutex.

#include "server/control_hub.hpp"
#include "server/rtc/notice.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace rc::server {

struct RtcLimits {
    // Peers at once, across every controller connection.
    std::size_t maxPeers = 8;
    // From the answer to the channel open.
    std::chrono::milliseconds handshakeDeadline{10000};
    // An open channel with no check for this long is gone: browsers stop
    // sending them only when they have given the path up.
    std::chrono::milliseconds consentTimeout{30000};
};

// Called on the worker thread; must be quick and not call back in.
using RtcNoticeListener = std::function<void(const RtcNotice&)>;

class RtcService {
public:
    RtcService(ControlHub& hub, RtcLimits limits = {});
    ~RtcService();  // stop
    RtcService(const RtcService&) = delete;
    RtcService& operator=(const RtcService&) = delete;

    void setNoticeListener(RtcNoticeListener listener);  // before start

    // Opens the UDP socket on `bindAddress`, on `preferredPort` where it is
    // free, else on one the system chooses, with its handlers on `worker`,
    // which must be running. False (and no channel offered) when the socket,
    // the certificate or the SCTP stack cannot be had.
    bool start(boost::asio::io_context& worker, const std::string& bindAddress, std::uint16_t preferredPort);
    // Every peer closed and the socket too, on the worker, which must still
    // run; returns once done. Idempotent.
    void stop();
    bool running() const;
    std::uint16_t port() const;  // 0 when not running

    // Worker thread: the controller's signalling message, if it is one, and
    // the reply to send back on that connection (rtc-answer or rtc-refused).
    // Nothing for any other message, which goes to the hub as before.
    std::optional<std::string> onControllerMessage(Connection* controller, std::string_view payload);
    // Worker thread: the controller's peer goes with it.
    void onControllerClose(Connection* controller);

    // Any thread, for tests and figures.
    std::size_t peerCount() const;
    std::uint64_t checksAnswered() const;

    struct Impl;

private:
    ControlHub& hub;
    RtcLimits limits;
    RtcNoticeListener listener;
    std::shared_ptr<Impl> current() const;
    mutable std::mutex implMutex;  // guards impl: set by start and stop, read on the worker
    std::shared_ptr<Impl> impl;
};

}  // namespace rc::server
