#include "server/net/http_routes.hpp"

#include "flyvane/version.hpp"
#include "server/embedded_assets.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <charconv>
#include <cmath>

namespace rc::server {

namespace {

struct MimeEntry {
    std::string_view extension;
    std::string_view type;
};

// Extensions are stored without the dot and compared with exact case, so "PNG" is not found and
// falls back to text/plain.
constexpr std::array kMimeTypes{
    MimeEntry{"html", "text/html"},
    MimeEntry{"htm", "text/html"},
    MimeEntry{"css", "text/css"},
    MimeEntry{"js", "application/javascript"},
    MimeEntry{"mjs", "application/javascript"},
    MimeEntry{"json", "application/json"},
    MimeEntry{"map", "application/json"},
    MimeEntry{"txt", "text/plain"},
    MimeEntry{"png", "image/png"},
    MimeEntry{"jpg", "image/jpeg"},
    MimeEntry{"jpeg", "image/jpeg"},
    MimeEntry{"gif", "image/gif"},
    MimeEntry{"svg", "image/svg+xml"},
    MimeEntry{"ico", "image/x-icon"},
    MimeEntry{"webp", "image/webp"},
    MimeEntry{"woff", "font/woff"},
    MimeEntry{"woff2", "font/woff2"},
    MimeEntry{"ttf", "font/ttf"},
    MimeEntry{"wasm", "application/wasm"},
    MimeEntry{"webmanifest", "application/manifest+json"},
};

}  // namespace

const std::string* HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) {
            return &value;
        }
    }
    return nullptr;
}

namespace {

// The API's answers: JSON that is never cached, since each is a live reading.
HttpResponse liveJson(std::string body) {
    HttpResponse res;
    res.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
    res.body = std::move(body);
    return res;
}

}  // namespace

HttpResponse pingResponse() {
    boost::json::object body;
    body["proto"] = 1;
    body["app"] = "flyvane-direct-connect";
    body["version"] = kVersion;
    return liveJson(boost::json::serialize(body));
}

namespace {

// One decimal; std::to_chars ignores the locale. Not finite counts as absent.
void appendDecimal(std::string& out, std::optional<float> value) {
    if (!value || !std::isfinite(*value)) {
        out += "null";
        return;
    }
    // Room for any finite float in fixed form: at most a sign, 39 digits, the point and one
    // decimal.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<double>(*value), std::chars_format::fixed, 1);
    out.append(buf, ec == std::errc{} ? end : buf);
}

}  // namespace

StatusFigures statusFigures(const HubStats& stats) {
    return {stats.controllers.load(), stats.games.load(),   stats.controllerActive.load(),
            stats.rateHz.load(),      stats.packets.load(), stats.link(),
            stats.joystick.load(),    stats.joystickState.load()};
}

std::string statusBody(const StatusFigures& f) {
    std::string out = "{\"controllers\":" + std::to_string(f.controllers) + ",\"games\":" + std::to_string(f.games) +
                      ",\"active\":" + (f.active ? "true" : "false") + ",\"rateHz\":";
    appendDecimal(out, std::isfinite(f.rateHz) ? f.rateHz : 0.0f);
    out += ",\"packets\":" + std::to_string(f.packets) + ",\"rttMs\":";
    appendDecimal(out, f.link.rttMs);
    out += ",\"rttMaxMs\":";
    appendDecimal(out, f.link.rttMaxMs);
    out += ",\"maxGapMs\":";
    appendDecimal(out, f.link.maxGapMs);
    out += ",\"stalls\":" + std::to_string(f.link.stalls) + ",\"lostPct\":";
    appendDecimal(out, f.link.lostShare ? std::optional<float>(*f.link.lostShare * 100.0f) : std::nullopt);
    out += ",\"path\":";
    out += !f.link.path                               ? "null"
           : *f.link.path == LinkPath::dataChannel ? "\"dataChannel\""
                                                   : "\"webSocket\"";
    out += ",\"joystick\":" + std::string(f.joystick ? "true" : "false");
    out += ",\"joystickState\":" + boost::json::serialize(boost::json::string_view(f.joystickState)) + "}";
    return out;
}

HttpResponse statusResponse(const StatusFigures& figures) { return liveJson(statusBody(figures)); }

std::string_view mimeTypeFor(std::string_view path) {
    // The last dot counts, so "app.min.js" gives "js". A dot in a directory name counts too:
    // "v1.2/readme" gives "2/readme", which is unknown.
    auto dot = path.rfind('.');
    if (dot != std::string_view::npos) {
        std::string_view extension = path.substr(dot + 1);
        for (const MimeEntry& entry : kMimeTypes) {
            if (entry.extension == extension) {
                return entry.type;
            }
        }
    }
    return "text/plain";
}

HttpResponse serveAsset(std::string_view path) {
    // Replacing the path here also gives the start page its text/html type further down. Only the
    // empty path is replaced; "docs/" is looked up as it stands.
    if (path.empty()) {
        path = "index.html";
    }
    HttpResponse res;
    const EmbeddedAsset* asset = findEmbeddedAsset(path);
    if (asset == nullptr) {
        res.status = 404;
        return res;
    }
    res.headers = {{"Content-Type", std::string(mimeTypeFor(path))}};
    // The length is passed explicitly, so binary files containing zero bytes are copied whole.
    res.body.assign(reinterpret_cast<const char*>(asset->data), static_cast<std::size_t>(asset->size));
    return res;
}

std::string_view targetPath(std::string_view target) {
    // "/a?b#c" gives "/a"; with neither mark present the search returns npos and the whole target
    // is kept.
    return target.substr(0, target.find_first_of("?#"));
}

HttpResponse routeGet(std::string_view path) {
    if (path == "/api/ping") {
        return pingResponse();
    }
    // The empty test comes first because front() on an empty view is undefined.
    if (path.empty() || path.front() != '/') {
        HttpResponse res;
        res.status = 404;
        return res;
    }
    // "/" becomes the empty path and so the start page; "/css/a.css" is looked up as "css/a.css".
    return serveAsset(path.substr(1));
}

}  // namespace rc::server
