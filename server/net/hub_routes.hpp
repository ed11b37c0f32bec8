#pragma once
// The two Direct Connect endpoints, wired to the hub: /ws/controller (phone
// pages send their state) and /ws/game (games listen).

#include "server/control_hub.hpp"
#include "server/pairing.hpp"

#include <string_view>

namespace rc::server {

class HttpServer;
class RtcService;
struct WebSocketRoute;

// The controller route takes browsers only from the page's own origin: true
// when there is no Origin header, or when its host and port equal those of
// the Host header (host compared without case; a missing port is the
// scheme's default).
bool originMatchesHost(std::string_view origin, bool hasOrigin, std::string_view host);

// True when the Host header names an IPv4 literal, a bracketed IPv6 literal
// or localhost (with or without a port).
bool hostNamesAnAddress(std::string_view host);

// The controller route's rule for an upgrade: anything without an Origin; a
// browser only when the Host names an address and the Origin matches it.
bool controllerUpgradeAllowed(std::string_view origin, bool hasOrigin, std::string_view host);

// Registers both WebSocket routes on `server`, with a round-trip ping once a
// second on controller connections, and GET /api/status from the hub's
// figures; `hub` must outlive the server's run. With `pairing`, which must
// outlive it too, a controller's upgrade carries the code as `?code=`, and
// one without the right code is refused after the handshake
// (pairingCloseCode, pairingReason); games are never asked. With `channels`,
// which must outlive the server's run too, a controller's rtc-offer goes to
// it and its reply back to that controller; nothing else changes.
void addHubRoutes(HttpServer& server, ControlHub& hub, Pairing* pairing = nullptr,
                  RtcService* channels = nullptr);

// The /ws/controller route addHubRoutes registers: its checks key guessing
// by the peer's address, never by anything the request says.
WebSocketRoute controllerRoute(ControlHub& hub, Pairing* pairing, RtcService* channels = nullptr);

}  // namespace rc::server
