// Pure parts of the server layer: answers, MIME table, origin rule, port
// candidates.

#include "flyvane/version.hpp"
#include "server/embedded_assets.hpp"
#include "server/net/http_routes.hpp"
#include "server/net/hub_routes.hpp"
#include "server/net/relay_service.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

using namespace rc::server;

// The body is compared as one exact string, so key order and the absence of spaces are part of
// what is held here, not just the values. A reordered or reformatted body fails even though it is
// still equal JSON.
TEST(Routes, PingBodyAndHeaders) {
    HttpResponse res = routeGet("/api/ping");
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, R"({"proto":1,"app":"flyvane-direct-connect","version":")" + std::string(rc::kVersion) + "\"}");
    // ASSERT rather than EXPECT, because the next line dereferences the result; a missing header
    // must end the test before that.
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
    // The type comes from the text after the last dot of the file name, so "a.b.c.jpg" is a JPEG.
    // With no dot, or an extension the table lacks, the answer falls back to text/plain.
    const Case cases[] = {
        {"index.html", "text/html"},
        {"css/app.css", "text/css"},
        {"img/logo.png", "image/png"},
        {"manifest.webmanifest", "application/manifest+json"},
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
    // The path ends at the first "?" or "#", whichever comes first: "/a?b#c" gives "/a". Nothing
    // is percent-decoded, so "/%3F" keeps its escaped question mark instead of being cut to "/".
    // An empty target stays empty and is not turned into "/".
    const Case cases[] = {{"/", "/"},         {"/?a=1", "/"},          {"/js/app.js?v=3", "/js/app.js"},
                          {"/a#b", "/a"},     {"/a?b#c", "/a"},        {"", ""},
                          {"/%3F", "/%3F"},   {"/ws/game?x", "/ws/game"}};
    for (const Case& c : cases) {
        EXPECT_EQ(targetPath(c.target), c.path) << c.target;
    }
}

TEST(Routes, AssetLookupIsExact) {
    // Walks the whole embedded table, so a newly added asset is covered without touching this
    // test.
    for (std::uint64_t i = 0; i < embeddedAssetCount; ++i) {
        const EmbeddedAsset& asset = embeddedAssets[i];
        HttpResponse res = serveAsset(asset.path);
        EXPECT_EQ(res.status, 200u) << asset.path;
        EXPECT_EQ(res.body.size(), asset.size) << asset.path;
        EXPECT_EQ(*res.header("Content-Type"), mimeTypeFor(asset.path));
        // Assets carry no Cache-Control, unlike the ping and status answers, which send no-store.
        EXPECT_FALSE(res.header("Cache-Control"));
        // Compares addresses, not contents: the lookup must return the table's own entry. Two
        // entries sharing one path would fail here, since a single lookup cannot return both.
        EXPECT_EQ(findEmbeddedAsset(asset.path), &asset);
    }
    // Near misses of stored paths: wrong case, a folder with and without its slash, a leading or
    // trailing slash, a "./" prefix. Paths are matched as plain text with no normalising, and a
    // miss yields a bare 404 with neither body nor headers.
    for (const char* path : {"Index.html", "css/", "css", "favicon.ico", "/index.html", "index.html/", "./index.html"}) {
        HttpResponse res = serveAsset(path);
        EXPECT_EQ(res.status, 404u) << path;
        EXPECT_TRUE(res.body.empty()) << path;
        EXPECT_TRUE(res.headers.empty()) << path;
    }
    // routeGet takes request paths that begin with "/", while serveAsset above takes them without
    // it; a target lacking the slash is a 404.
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
        // The flag keeps an absent header apart from an empty one, as both arrive as "". Absent is
        // allowed, while a header that is present but empty is refused.
        EXPECT_EQ(originMatchesHost(c.origin ? c.origin : "", c.origin != nullptr, c.host), c.allowed)
            << (c.origin ? c.origin : "(none)") << " vs " << c.host;
    }
}

TEST(Routes, BrowsersReachTheControllerOnlyThroughAnAddress) {
    struct Case {
        const char* origin;  // nullptr: no Origin header
        const char* host;
        bool allowed;
    };
    // With an Origin present, two conditions must hold: it matches Host, and Host is localhost or
    // a literal address. IPv4 has to be four decimal parts of 0 to 255, so shortened, hexadecimal
    // and single-number spellings fail even where a system resolver would accept them. IPv6 needs
    // its brackets, and brackets around an IPv4 address are refused.
    const Case cases[] = {
        // The page's own address, as the QR code carries it.
        {"http://192.168.1.5:8765", "192.168.1.5:8765", true},
        {"http://127.0.0.1:8765", "127.0.0.1:8765", true},
        {"http://[::1]:8765", "[::1]:8765", true},
        {"http://[fe80::1]:8765", "[FE80::1]:8765", true},
        {"http://localhost:8765", "localhost:8765", true},
        {"http://LocalHost:8765", "localhost:8765", true},
        {"http://10.0.0.2", "10.0.0.2", true},
        // A name re-pointed at this computer matches itself, and is refused.
        {"http://attacker.example:8765", "attacker.example:8765", false},
        {"http://localhost.attacker.example:8765", "localhost.attacker.example:8765", false},
        {"http://192.168.1.5.nip.example:8765", "192.168.1.5.nip.example:8765", false},
        {"http://2130706433:8765", "2130706433:8765", false},  // 127.0.0.1 as one number
        {"http://0x7f.1:8765", "0x7f.1:8765", false},
        {"http://127.1:8765", "127.1:8765", false},
        {"http://127.0.0.256:8765", "127.0.0.256:8765", false},
        {"http://127.0.0.1.5:8765", "127.0.0.1.5:8765", false},
        {"http://1.2.3.4", "1.2.3.4", true},
        {"http://::1:8765", "::1:8765", false},  // unbracketed v6 is no host
        {"http://[127.0.0.1]:8765", "[127.0.0.1]:8765", false},
        // Native programs send no Origin: unchanged.
        {nullptr, "attacker.example:8765", true},
        {nullptr, "", true},
        // An address Host does not excuse a foreign Origin.
        {"http://attacker.example:8765", "192.168.1.5:8765", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(controllerUpgradeAllowed(c.origin ? c.origin : "", c.origin != nullptr, c.host), c.allowed)
            << (c.origin ? c.origin : "(none)") << " vs " << c.host;
    }
}

TEST(ConnectionCap, FromTheDescriptorLimitUnlessSet) {
    struct Case {
        // 0 means not set, so the cap is derived from the descriptor limit; any other value in the
        // table is used as it stands.
        std::size_t configured;
        // 0 stands for no known limit, which selects kDefaultMaxConnections when nothing is
        // configured either.
        std::uint64_t descriptors;
        std::size_t cap;
    };
    // For a limit of 100 the result is the floor of 16, not the limit less the reserve. These are
    // unsigned values, so a subtraction below zero would wrap to a huge cap.
    const Case cases[] = {
        {0, 1024, 1024 - kReservedDescriptors},
        {0, 1048576, 1048576 - kReservedDescriptors},
        {0, 100, 16},  // a tiny limit still admits a few
        {0, 0, kDefaultMaxConnections},
        {10, 1024, 10},
        {5000, 0, 5000},
    };
    for (const Case& c : cases) {
        ServerLimits limits;
        limits.maxConnections = c.configured;
        EXPECT_EQ(connectionCap(limits, c.descriptors), c.cap) << c.configured << " " << c.descriptors;
    }
    // Uses an untouched ServerLimits, so the default settings themselves must leave some
    // descriptors for uses other than connections.
    EXPECT_LT(connectionCap(ServerLimits{}, 1024), 1024u);
}

TEST(PortSelection, CandidatesNeverPass65535) {
    struct Case {
        std::uint16_t preferred;
        std::size_t count;
        std::uint16_t last;
    };
    // The range is the preferred port plus up to 19 more, cut at 65535. 65516 is the highest start
    // that still gets all twenty (65516 + 19 = 65535); 65517 gets nineteen.
    const Case cases[] = {{8765, 20, 8784}, {1, 20, 20}, {65516, 20, 65535}, {65517, 19, 65535},
                          {65530, 6, 65535}, {65535, 1, 65535}};
    for (const Case& c : cases) {
        std::vector<std::uint16_t> ports = candidatePorts(c.preferred);
        // Must stop the case on a wrong size, because back() below is undefined on an empty list.
        ASSERT_EQ(ports.size(), c.count) << c.preferred;
        for (std::size_t i = 0; i < ports.size(); ++i) {
            // The sum is computed wider than 16 bits, so a candidate that wrapped round to 0 would
            // not match it.
            EXPECT_EQ(ports[i], c.preferred + i);
        }
        EXPECT_EQ(ports.back(), c.last);
        // The separately computed last port must agree with the end of the list.
        EXPECT_EQ(lastCandidatePort(c.preferred), c.last);
    }
}

TEST(Routes, StatusBodyFromASnapshot) {
    struct Case {
        const char* what;
        StatusFigures figures;
        const char* body;
    };
    // Trailing members left out of a case keep their defaults, hence "joystick":false and "off".
    // Unmeasured link figures print as null, but rateHz prints 0.0, even for a NaN. The loss is
    // held as a share and printed as a percentage: 0.00449 is 0.449 percent, shown as 0.4. 400.25
    // is an exact tie and goes to the even digit, 400.2, while 0.05f lies just above 0.05 and
    // becomes 0.1.
    const Case cases[] = {
        {"nothing measured", {},
         R"({"controllers":0,"games":0,"active":false,"rateHz":0.0,"packets":0,"rttMs":null,"rttMaxMs":null,)"
         R"("maxGapMs":null,"stalls":0,"lostPct":null,"path":null,"joystick":false,"joystickState":"off"})"},
        {"the guide's example",
         {1, 2, true, 119.83f, 48213, {23.41f, 41.0f, 104.2f, 0, 0.00449f, rc::server::LinkPath::dataChannel}},
         R"({"controllers":1,"games":2,"active":true,"rateHz":119.8,"packets":48213,"rttMs":23.4,"rttMaxMs":41.0,)"
         R"("maxGapMs":104.2,"stalls":0,"lostPct":0.4,"path":"dataChannel","joystick":false,"joystickState":"off"})"},
        {"joystick on", {1, 0, true, 120.0f, 7, {1.0f, 1.0f, 9.0f, 0, 0.0f, rc::server::LinkPath::webSocket}, true, "on"},
         R"({"controllers":1,"games":0,"active":true,"rateHz":120.0,"packets":7,"rttMs":1.0,"rttMaxMs":1.0,)"
         R"("maxGapMs":9.0,"stalls":0,"lostPct":0.0,"path":"webSocket","joystick":true,"joystickState":"on"})"},
        // The switch holds while the device stops taking reports.
        {"joystick lost", {1, 0, true, 120.0f, 7, {1.0f, 1.0f, 9.0f, 0, 0.0f, rc::server::LinkPath::webSocket}, true, "lost"},
         R"({"controllers":1,"games":0,"active":true,"rateHz":120.0,"packets":7,"rttMs":1.0,"rttMaxMs":1.0,)"
         R"("maxGapMs":9.0,"stalls":0,"lostPct":0.0,"path":"webSocket","joystick":true,"joystickState":"lost"})"},
        {"joystick off for a reason", {0, 0, false, 0, 0, {}, false, "permission"},
         R"({"controllers":0,"games":0,"active":false,"rateHz":0.0,"packets":0,"rttMs":null,"rttMaxMs":null,)"
         R"("maxGapMs":null,"stalls":0,"lostPct":null,"path":null,"joystick":false,"joystickState":"permission"})"},
        {"one decimal, rounded",
         {0, 0, false, 0.05f, 0, {0.04f, 79.96f, 400.25f, 3, 1.0f, rc::server::LinkPath::webSocket}},
         R"({"controllers":0,"games":0,"active":false,"rateHz":0.1,"packets":0,"rttMs":0.0,"rttMaxMs":80.0,)"
         R"("maxGapMs":400.2,"stalls":3,"lostPct":100.0,"path":"webSocket","joystick":false,"joystickState":"off"})"},
        {"round trip measured, no second message yet",
         {1, 0, true, 0, 1, {2.5f, 2.5f, std::nullopt, 0, std::nullopt, rc::server::LinkPath::webSocket}},
         R"({"controllers":1,"games":0,"active":true,"rateHz":0.0,"packets":1,"rttMs":2.5,"rttMaxMs":2.5,)"
         R"("maxGapMs":null,"stalls":0,"lostPct":null,"path":"webSocket","joystick":false,"joystickState":"off"})"},
        {"not a number is not a figure",
         {0, 0, false, std::nanf(""), 0, {std::nanf(""), std::nullopt, std::nullopt, 0, std::nanf(""), std::nullopt}},
         R"({"controllers":0,"games":0,"active":false,"rateHz":0.0,"packets":0,"rttMs":null,"rttMaxMs":null,)"
         R"("maxGapMs":null,"stalls":0,"lostPct":null,"path":null,"joystick":false,"joystickState":"off"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(statusBody(c.figures), c.body) << c.what;
    }
    // A decimal comma in the C locale would break every JSON reader.
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // Copied because a later setlocale call may overwrite the string the pointer refers to.
    const std::string saved = previous ? previous : "C";
    // A null return means the locale is not installed; the current one is then unchanged and the
    // check is skipped.
    if (std::setlocale(LC_ALL, "pt_BR.utf8") != nullptr) {
        EXPECT_EQ(statusBody(cases[1].figures), cases[1].body) << "under pt_BR";
    }
    // The locale is process-wide, so it is put back for the tests that follow. The check above is
    // an EXPECT, so a failure there still reaches this line.
    std::setlocale(LC_ALL, saved.c_str());

    const HttpResponse res = statusResponse(cases[1].figures);
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, cases[1].body);
    ASSERT_TRUE(res.header("Content-Type"));
    EXPECT_EQ(*res.header("Content-Type"), "application/json");
    ASSERT_TRUE(res.header("Cache-Control"));
    EXPECT_EQ(*res.header("Cache-Control"), "no-store");
}

// The fields get mostly different values, so figures copied from the wrong field tend to show up.
TEST(Routes, StatusFiguresAreTheRecordsFigures) {
    HubStats stats;
    stats.controllers = 2;
    stats.games = 3;
    stats.controllerActive = true;
    stats.rateHz = 60.0f;
    stats.packets = 99;
    stats.rttMs = 12.0f;
    stats.rttMaxMs = 20.0f;
    stats.stalls = 4;  // maxGapMs stays unmeasured
    EXPECT_EQ(statusFigures(stats).joystickState, "off");  // until a front end says otherwise
    stats.joystick = true;
    stats.joystickState = "lost";
    // Stays a share of 1 in the figures; turning it into a percentage is left to statusBody.
    stats.lostShare = 0.25f;
    // The record holds the path as a number, and 2 must come out as LinkPath::dataChannel.
    stats.path = 2;
    const StatusFigures f = statusFigures(stats);
    EXPECT_EQ(f.controllers, 2);
    EXPECT_EQ(f.games, 3);
    EXPECT_TRUE(f.active);
    EXPECT_EQ(f.rateHz, 60.0f);
    EXPECT_EQ(f.packets, 99u);
    // Compares the link figures as a whole; the gap that was never set must arrive as nullopt, not
    // as 0.
    EXPECT_EQ(f.link, (LinkFigures{12.0f, 20.0f, std::nullopt, 4, 0.25f, rc::server::LinkPath::dataChannel}));
    EXPECT_TRUE(f.joystick);
    EXPECT_EQ(f.joystickState, "lost");
}
