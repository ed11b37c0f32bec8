#include "server/net/hub_routes.hpp"

#include "server/net/http_server.hpp"
#include "server/net/rtc/rtc_service.hpp"
#include "server/rtc/signalling.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>

namespace rc::server {

namespace {

struct HostPort {
    std::string host;  // lower case; IPv6 without brackets
    unsigned port = 0;
};

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// "host", "host:port", "[v6]" or "[v6]:port"; nothing when malformed.
std::optional<HostPort> parseAuthority(std::string_view text, unsigned defaultPort, bool* bracketed = nullptr) {
    HostPort out;
    std::string_view rest;
    const bool isBracketed = !text.empty() && text.front() == '[';
    if (bracketed != nullptr) {
        *bracketed = isBracketed;
    }
    if (isBracketed) {
        auto close = text.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        out.host = lower(text.substr(1, close - 1));
        rest = text.substr(close + 1);
    } else {
        auto colon = text.find(':');
        out.host = lower(text.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
    }
    if (out.host.empty()) {
        return std::nullopt;
    }
    if (rest.empty()) {
        out.port = defaultPort;
        return out;
    }
    if (rest.front() != ':' || rest.size() == 1) {
        return std::nullopt;
    }
    rest.remove_prefix(1);
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), out.port);
    if (ec != std::errc{} || end != rest.data() + rest.size() || out.port > 65535) {
        return std::nullopt;
    }
    return out;
}

// Four decimal numbers up to 255, the only form a browser sends: some
// systems' parsers also take "2130706433" or "0x7f.1", which are names here.
bool isDottedQuad(std::string_view text) {
    int parts = 0;
    while (true) {
        std::size_t digits = 0;
        unsigned value = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[digits] - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) {
            return false;
        }
        ++parts;
        text.remove_prefix(digits);
        if (text.empty()) {
            return parts == 4;
        }
        if (text.front() != '.' || parts == 4) {
            return false;
        }
        text.remove_prefix(1);
    }
}

}  // namespace

bool originMatchesHost(std::string_view origin, bool hasOrigin, std::string_view host) {
    if (!hasOrigin) {
        return true;  // not a browser: native games and tools
    }
    // An origin is scheme "://" authority, without path ("null" for opaque
    // origins, which never match).
    auto sep = origin.find("://");
    if (sep == std::string_view::npos) {
        return false;
    }
    const std::string scheme = lower(origin.substr(0, sep));
    unsigned defaultPort = 0;
    if (scheme == "http" || scheme == "ws") {
        defaultPort = 80;
    } else if (scheme == "https" || scheme == "wss") {
        defaultPort = 443;
    } else {
        return false;
    }
    auto from = parseAuthority(origin.substr(sep + 3), defaultPort);
    auto to = parseAuthority(host, 80);  // the server speaks plain HTTP
    return from && to && from->host == to->host && from->port == to->port;
}

bool hostNamesAnAddress(std::string_view host) {
    bool bracketed = false;
    auto authority = parseAuthority(host, 80, &bracketed);
    if (!authority) {
        return false;
    }
    if (authority->host == "localhost") {
        return true;
    }
    if (!bracketed) {
        return isDottedQuad(authority->host);
    }
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(authority->host, ec);
    return !ec;
}

bool controllerUpgradeAllowed(std::string_view origin, bool hasOrigin, std::string_view host) {
    if (!hasOrigin) {
        return true;  // not a browser: native games and tools
    }
    // A page whose name was re-pointed at this computer (DNS rebinding)
    // sends an Origin and a Host that match each other; only a name no one
    // else controls, an address or localhost, is the page's own.
    return hostNamesAnAddress(host) && originMatchesHost(origin, hasOrigin, host);
}

WebSocketRoute controllerRoute(ControlHub& hub, Pairing* pairing, RtcService* channels) {
    ControlHub* h = &hub;
    WebSocketRoute controller;
    // Room for an offer, and for nothing else longer than a state.
    controller.maxLongMessageBytes = rtc::kMaxSignalMessageBytes;
    controller.takesLongMessage = [](std::string_view payload) { return rtc::readOfferMessage(payload).has_value(); };
    controller.acceptUpgrade = [](const UpgradeRequest& request) {
        return controllerUpgradeAllowed(request.origin, request.hasOrigin, request.host);
    };
    if (pairing != nullptr) {
        controller.admit = [pairing](const UpgradeRequest& request) {
            Admission admission;
            PairingCheck checked;
            const PairingVerdict verdict = pairing->check(std::string(request.remoteAddress), queryClaim(request.query),
                                                          Clock::now(), &checked);
            admission.note = std::move(checked.admittedWith);
            admission.refuseCode = pairingCloseCode(verdict);
            admission.reason = pairingReason(verdict, checked.wait);
            return admission;
        };
        // The code may have changed between the check and the open.
        controller.onAdmitted = [pairing](Connection* c, const std::string& admittedWith) {
            Admission admission;
            if (!pairing->opened(c, admittedWith)) {
                admission.refuseCode = kCloseCodeRefused;
                admission.reason = std::string(kPairingReplacedReason);
            }
            return admission;
        };
    }
    controller.onOpen = [h](Connection* c) { h->onControllerOpen(c); };
    // Only an opened (so paired) connection gets here: an offer from one
    // that was refused never reaches the channel service.
    controller.onMessage = [h, channels](Connection* c, std::string_view payload) {
        if (channels != nullptr) {
            if (std::optional<std::string> reply = channels->onControllerMessage(c, payload)) {
                c->sendText(SharedText(*reply));
                return;
            }
        } else if (auto sdp = rtc::readOfferMessage(payload)) {
            c->sendText(SharedText(rtc::refusedMessage("data channel unavailable")));
            return;
        }
        h->onControllerMessage(c, payload);
    };
    controller.onClose = [h, pairing, channels](Connection* c) {
        // The peer goes first: no state from it after the hub forgets c.
        if (channels != nullptr) {
            channels->onControllerClose(c);
        }
        if (pairing != nullptr) {
            pairing->closed(c);
        }
        h->onControllerClose(c);
    };
    controller.roundTripInterval = ControlHub::kRoundTripInterval;
    controller.onRoundTrip = [h](Connection* c, std::chrono::nanoseconds rtt) {
        h->onControllerRoundTrip(c, rtt, Clock::now());
    };
    return controller;
}

void addHubRoutes(HttpServer& server, ControlHub& hub, Pairing* pairing, RtcService* channels) {
    ControlHub* h = &hub;
    const HubStats* s = &hub.figures();
    server.addGetRoute("/api/status", [s] { return statusResponse(statusFigures(*s)); });
    server.addWebSocketRoute("/ws/controller", controllerRoute(hub, pairing, channels));

    // Games only listen, and browser games served from elsewhere are
    // legitimate: every origin is welcome and what they send is ignored.
    WebSocketRoute game;
    game.onOpen = [h](Connection* c) { h->onGameOpen(c); };
    game.onClose = [h](Connection* c) { h->onGameClose(c); };
    server.addWebSocketRoute("/ws/game", std::move(game));
}

}  // namespace rc::server
