// Pure parts of the server layer: answers, MIME table, origin rule, port
// candidates, relay command line and console text.

#include "server/embedded_assets.hpp"
#include "server/net/http_routes.hpp"
#include "server/net/relay_cli.hpp"
#include "server/net/server_host.hpp"
#include "server/net/websocket_server.hpp"

#include <gtest/gtest.h>

#include <qrcodegen.hpp>

using namespace rc::server;

TEST(Routes, PingBodyAndHeaders) {
    HttpResponse res = routeGet("/api/ping");
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, R"({"proto":1,"app":"flyvane-direct-connect"})");
    ASSERT_TRUE(res.header("Content-Type"));
    EXPECT_EQ(*res.header("Content-Type"), "application/json");
    ASSERT_TRUE(res.header("Cache-Control"));
    EXPECT_EQ(*res.header("Cache-Control"), "no-store");
}

TEST(Routes, MimeTypesByExtension) {
    struct Case {
        const char* path;
        const char* type;
    };
    const Case cases[] = {
        {"index.html", "text/html"},
        {"css/app.css", "text/css"},
        {"img/logo.png", "image/png"},
        {"js/app.js", "application/javascript"},
        {"js/websocket.js", "application/javascript"},
        {"data.json", "application/json"},
        {"a.svg", "image/svg+xml"},
        {"a.b.c.jpg", "image/jpeg"},
        {"README", "text/plain"},
        {"archive.unknownext", "text/plain"},
        {"dir.png/file", "text/plain"},  // the last "." belongs to a folder: no extension match
        {"x.PNG", "text/plain"},         // extensions match exactly
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mimeTypeFor(c.path), c.type) << c.path;
    }
}

TEST(Routes, TargetPathDropsQueryAndFragment) {
    struct Case {
        const char* target;
        const char* path;
    };
    const Case cases[] = {{"/", "/"},         {"/?a=1", "/"},          {"/js/app.js?v=3", "/js/app.js"},
                          {"/a#b", "/a"},     {"/a?b#c", "/a"},        {"", ""},
                          {"/%3F", "/%3F"},   {"/ws/game?x", "/ws/game"}};
    for (const Case& c : cases) {
        EXPECT_EQ(targetPath(c.target), c.path) << c.target;
    }
}

TEST(Routes, AssetLookupIsExact) {
    for (std::uint64_t i = 0; i < embeddedAssetCount; ++i) {
        const EmbeddedAsset& asset = embeddedAssets[i];
        HttpResponse res = serveAsset(asset.path);
        EXPECT_EQ(res.status, 200u) << asset.path;
        EXPECT_EQ(res.body.size(), asset.size) << asset.path;
        EXPECT_EQ(*res.header("Content-Type"), mimeTypeFor(asset.path));
        EXPECT_FALSE(res.header("Cache-Control"));
        EXPECT_EQ(findEmbeddedAsset(asset.path), &asset);
    }
    for (const char* path : {"Index.html", "css/", "css", "favicon.ico", "/index.html", "index.html/", "./index.html"}) {
        HttpResponse res = serveAsset(path);
        EXPECT_EQ(res.status, 404u) << path;
        EXPECT_TRUE(res.body.empty()) << path;
        EXPECT_TRUE(res.headers.empty()) << path;
    }
    EXPECT_EQ(routeGet("relative").status, 404u);
}

TEST(Routes, OriginMustMatchHostForControllers) {
    struct Case {
        const char* origin;  // nullptr: no Origin header
        const char* host;
        bool allowed;
    };
    const Case cases[] = {
        {nullptr, "192.168.1.5:8765", true},
        {nullptr, "", true},
        {"http://192.168.1.5:8765", "192.168.1.5:8765", true},
        {"http://192.168.1.5:8766", "192.168.1.5:8765", false},
        {"http://192.168.1.6:8765", "192.168.1.5:8765", false},
        {"http://evil.example", "192.168.1.5:8765", false},
        {"http://Example.COM:8765", "example.com:8765", true},
        {"http://example.com", "example.com:80", true},
        {"http://example.com:80", "example.com", true},
        {"https://example.com", "example.com:443", true},
        {"https://example.com", "example.com", false},
        {"http://[::1]:8765", "[::1]:8765", true},
        {"http://[::1]:8765", "[::2]:8765", false},
        {"null", "192.168.1.5:8765", false},
        {"", "192.168.1.5:8765", false},
        {"file://", "192.168.1.5:8765", false},
        {"ftp://192.168.1.5:8765", "192.168.1.5:8765", false},
        {"http://192.168.1.5:8765", "", false},
        {"http://192.168.1.5:x", "192.168.1.5:8765", false},
        {"http://192.168.1.5:99999", "192.168.1.5:99999", false},
        {"http://192.168.1.5:8765/path", "192.168.1.5:8765", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(originMatchesHost(c.origin ? c.origin : "", c.origin != nullptr, c.host), c.allowed)
            << (c.origin ? c.origin : "(none)") << " vs " << c.host;
    }
}

TEST(PortSelection, CandidatesNeverPass65535) {
    struct Case {
        std::uint16_t preferred;
        std::size_t count;
        std::uint16_t last;
    };
    const Case cases[] = {{8765, 20, 8784}, {1, 20, 20}, {65516, 20, 65535}, {65517, 19, 65535},
                          {65530, 6, 65535}, {65535, 1, 65535}};
    for (const Case& c : cases) {
        std::vector<std::uint16_t> ports = candidatePorts(c.preferred);
        ASSERT_EQ(ports.size(), c.count) << c.preferred;
        for (std::size_t i = 0; i < ports.size(); ++i) {
            EXPECT_EQ(ports[i], c.preferred + i);
        }
        EXPECT_EQ(ports.back(), c.last);
    }
}

TEST(RelayCli, Arguments) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        bool help;
        std::optional<std::uint16_t> port;
        std::optional<std::string> bind;
    };
    const Case cases[] = {
        {{}, true, false, {}, {}},
        {{"--help"}, true, true, {}, {}},
        {{"-h"}, true, true, {}, {}},
        {{"--port", "9000"}, true, false, 9000, {}},
        {{"--port=9001"}, true, false, 9001, {}},
        {{"--port", "1"}, true, false, 1, {}},
        {{"--port", "65535"}, true, false, 65535, {}},
        {{"--bind", "127.0.0.1", "--port", "8000"}, true, false, 8000, "127.0.0.1"},
        {{"--bind=::1"}, true, false, {}, "::1"},
        {{"--port", "0"}, false, false, {}, {}},
        {{"--port", "65536"}, false, false, {}, {}},
        {{"--port", "-1"}, false, false, {}, {}},
        {{"--port", "12ab"}, false, false, {}, {}},
        {{"--port", ""}, false, false, {}, {}},
        {{"--port"}, false, false, {}, {}},
        {{"--bind"}, false, false, {}, {}},
        {{"--bind", "localhost"}, false, false, {}, {}},
        {{"--bind", "300.1.1.1"}, false, false, {}, {}},
        {{"--verbose"}, false, false, {}, {}},
        {{"8765"}, false, false, {}, {}},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args) {
            joined += a + " ";
        }
        RelayArguments parsed = parseRelayArguments(c.args);
        EXPECT_EQ(parsed.error.empty(), c.ok) << joined << parsed.error;
        if (c.ok) {
            EXPECT_EQ(parsed.help, c.help) << joined;
            EXPECT_EQ(parsed.port, c.port) << joined;
            EXPECT_EQ(parsed.bindAddress, c.bind) << joined;
        }
    }
}

TEST(RelayCli, QrCodeHalfBlocksFollowTheModules) {
    const std::string text = "http://192.168.1.34:8765/";
    const int zone = 2;
    const auto qr = qrcodegen::QrCode::encodeText(text.c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
    const int span = qr.getSize() + 2 * zone;
    std::vector<std::string> lines = qrHalfBlockLines(text, zone);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>((span + 1) / 2));
    for (std::size_t row = 0; row < lines.size(); ++row) {
        // Decode the line back into two rows of modules.
        const std::string& line = lines[row];
        std::size_t pos = 0;
        for (int x = -zone; x < qr.getSize() + zone; ++x) {
            bool top = false;
            bool bottom = false;
            if (line.compare(pos, 3, "█") == 0) {
                top = bottom = true;
                pos += 3;
            } else if (line.compare(pos, 3, "▀") == 0) {
                top = true;
                pos += 3;
            } else if (line.compare(pos, 3, "▄") == 0) {
                bottom = true;
                pos += 3;
            } else {
                ASSERT_EQ(line[pos], ' ') << "row " << row;
                pos += 1;
            }
            const int y = -zone + 2 * static_cast<int>(row);
            EXPECT_EQ(top, !qr.getModule(x, y)) << x << "," << y;
            const bool bottomInside = y + 1 < qr.getSize() + zone;
            EXPECT_EQ(bottom, bottomInside && !qr.getModule(x, y + 1)) << x << "," << y + 1;
        }
        EXPECT_EQ(pos, line.size());
    }
}

TEST(RelayCli, BannerLines) {
    std::vector<std::string> lines = relayBannerLines({"192.168.1.34", "10.0.0.8", "127.0.0.1"}, 8766);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines.front(), "Interface do controle: http://192.168.1.34:8766/");
    EXPECT_EQ(lines[lines.size() - 3], "Outros endereços: 10.0.0.8, 127.0.0.1");
    EXPECT_EQ(lines[lines.size() - 2], "Jogo (mesma máquina): ws://127.0.0.1:8766/ws/game");
    EXPECT_EQ(lines.back(), "Jogo (outro dispositivo): ws://192.168.1.34:8766/ws/game");
    const auto qr = qrHalfBlockLines("http://192.168.1.34:8766/");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 1 + static_cast<long>(qr.size())), qr);

    std::vector<std::string> single = relayBannerLines({"127.0.0.1"}, 9000);
    EXPECT_EQ(single.front(), "Interface do controle: http://127.0.0.1:9000/");
    for (const std::string& line : single) {
        EXPECT_EQ(line.rfind("Outros endereços", 0), std::string::npos);
    }
    EXPECT_EQ(single.back(), "Jogo (outro dispositivo): ws://127.0.0.1:9000/ws/game");

    EXPECT_EQ(relayBannerLines({"::1"}, 9000).front(), "Interface do controle: http://[::1]:9000/");
}
