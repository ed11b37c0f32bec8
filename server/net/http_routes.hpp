#pragma once
// The program's HTTP answers as pure functions of the request, so they can
// be checked without sockets. The server layer only moves them on the wire.

#include "server/control_hub.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rc::server {

struct HttpResponse {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Value of the first header with this name (exact case), or nullptr.
    const std::string* header(std::string_view name) const;
};

// The discovery answer: {"proto":1,"app":"flyvane-direct-connect","version":"<program version>"}.
HttpResponse pingResponse();

// What GET /api/status reports: a snapshot of the live figures.
struct StatusFigures {
    std::int32_t controllers = 0;
    std::int32_t games = 0;
    bool active = false;
    float rateHz = 0;
    std::uint64_t packets = 0;
    LinkFigures link;
    bool joystick = false;  // a virtual joystick mirrors the state
    std::string joystickState = kJoystickOff;  // HubStats::joystickState
};
StatusFigures statusFigures(const HubStats& stats);

// One JSON object, fields in a fixed order; rateHz, the milliseconds and
// lostPct (the share of states lost, in percent) with one decimal and a "."
// whatever the locale; null for what is not measured. "path" is
// "webSocket" or "dataChannel", the way the driver's latest state came.
std::string statusBody(const StatusFigures& figures);

// 200, application/json, no-store, with statusBody.
HttpResponse statusResponse(const StatusFigures& figures);

// The embedded page file at `path` ("" means index.html), or 404 with an
// empty body. Exact, case-sensitive match; nothing is normalised.
HttpResponse serveAsset(std::string_view path);

// Content type by the text after the last "." of the path; "text/plain"
// when the extension is unknown.
std::string_view mimeTypeFor(std::string_view path);

// The path of a request target: everything before "?" or "#".
std::string_view targetPath(std::string_view target);

// GET routing: /api/ping, then / and /<path> from the asset table.
HttpResponse routeGet(std::string_view path);

}  // namespace rc::server
