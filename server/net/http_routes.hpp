#pragma once
// The program's HTTP answers as pure functions of the request, so they can
// be checked without sockets. The server layer only moves them on the wire.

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

// The discovery answer: {"proto":1,"app":"flyvane-direct-connect"}.
HttpResponse pingResponse();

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
