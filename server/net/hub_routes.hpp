#pragma once
// The two Direct Connect endpoints, wired to the hub: /ws/controller (phone
// pages send their state) and /ws/game (games listen).

#include "server/control_hub.hpp"

#include <string_view>

namespace rc::server {

class HttpServer;

// The controller route takes browsers only from the page's own origin: true
// when there is no Origin header, or when its host and port equal those of
// the Host header (host compared without case; a missing port is the
// scheme's default).
bool originMatchesHost(std::string_view origin, bool hasOrigin, std::string_view host);

// Registers both routes on `server`; `hub` must outlive the server's run.
void addHubRoutes(HttpServer& server, ControlHub& hub);

}  // namespace rc::server
