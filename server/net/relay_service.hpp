#pragma once
// The relay as one object: the live figures, the control hub and the one
// HTTP + WebSocket server, with their start and stop order and the port
// selection over the preferred port and the ports above it. The desktop
// program, the headless relay, the tests and the benchmarks all run it.
// Beast stays out of this header.

#include "server/control_hub.hpp"
#include "server/pairing.hpp"
#include "server/net/rtc/rtc_service.hpp"
#include "server/net/server_limits.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rc::server {

class HttpServer;

// The preferred port and the ports above it that a start tries.
inline constexpr unsigned kCandidatePortCount = 20;

// The highest port a start from `preferredPort` tries (never past 65535).
std::uint16_t lastCandidatePort(std::uint16_t preferredPort);

// The ports tried for a preferred port, in order; {0} for 0 (the system chooses).
std::vector<std::uint16_t> candidatePorts(std::uint16_t preferredPort);

// True when the bind address and port may be tried (a trial bind succeeds).
// A bind address that is not an IP literal can never be used: false.
bool probePort(const std::string& bindAddress, std::uint16_t port);

using PortProbe = std::function<bool(const std::string& bindAddress, std::uint16_t port)>;

// Why the last start left no server running.
enum class StartFailure {
    none,         // a server runs, or none was started yet
    ports,        // the address is usable, every candidate port was not
    bindAddress,  // nothing can listen on the bind address at all
};

class RelayService {
public:
    struct Options {
        ServerLimits limits;
        // Tests drive the hub's ticks with explicit times instead.
        bool hubThread = true;
        // The trial bind; probePort when empty.
        PortProbe probe;
        RtcLimits channelLimits;
    };

    RelayService();
    explicit RelayService(Options options);
    ~RelayService();  // stop
    RelayService(const RelayService&) = delete;
    RelayService& operator=(const RelayService&) = delete;

    // Starts the hub (once), then the server on the first usable candidate
    // port, stopping a running server first; every connection of the old one
    // is closed. Publishes HubStats::running and port. True when a server runs.
    bool start(const std::string& bindAddress, std::uint16_t preferredPort);

    // Hub stopped (thread joined, connections forgotten), then the server
    // stopped and destroyed, HubStats marked down. Idempotent.
    void stop();

    // The server alone: hub reset, server stopped, HubStats marked down; the
    // hub keeps running. Idempotent.
    void stopServer();

    const HubStats& stats() const { return liveStats; }
    // Off until a front end sets a code; any thread, while a server runs too.
    Pairing& pairing() { return livePairing; }
    ControlHub& hub() { return controlHub; }

    // The port the server listens on; 0 when none runs.
    std::uint16_t port() const { return liveStats.port.load(); }

    // The data channel's lines (up, refused, given up), on the server's
    // worker thread; set before start.
    void setChannelNoticeListener(RtcNoticeListener listener) { channels.setNoticeListener(std::move(listener)); }
    // The data channel's UDP port; 0 when it does not run (offers are then
    // refused and phones fly over the WebSocket alone).
    std::uint16_t channelPort() const { return channels.port(); }
    const RtcService& channelService() const { return channels; }

    // The outcome of the last start; read on the thread that starts.
    StartFailure startFailure() const { return failure; }

private:
    Options options;
    // Declaration order is teardown order in reverse: the server goes first,
    // then the hub its sessions call, then the figures both write.
    HubStats liveStats;
    ControlHub controlHub{liveStats};
    Pairing livePairing;  // the server's sessions ask it and are kept in it
    // Runs on the server's worker: started after the server, stopped before it.
    RtcService channels{controlHub, options.channelLimits};
    std::unique_ptr<HttpServer> server;
    StartFailure failure = StartFailure::none;
};

}  // namespace rc::server
