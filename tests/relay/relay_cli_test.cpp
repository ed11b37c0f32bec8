// The relay's command line and console text.

#include "app/core/qr_matrix.hpp"
#include "app/core/settings.hpp"
#include "app/relay/relay_cli.hpp"
#include "server/net/relay_service.hpp"

#include <gtest/gtest.h>

using namespace rc::app;

// Checks the functions that read the relay's command line and build its console text, calling each
// one directly with plain values. Arguments go in as a list of strings and come back as one parsed
// result, whose empty error text means success; the other functions turn addresses, ports and
// figures into finished lines. Larger tests walk a table of cases and stream the input or row into
// the failure message, so a broken row can be found. The tests share no state and can run in any
// order. Expected lines are mostly compared whole, so a change of wording, spacing or rounding
// must be made here too.
TEST(RelayCli, Arguments) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        bool help;
        std::optional<std::uint16_t> port;
        std::optional<std::string> bind;
    };
    // Ports are tried at both ends of the range: 1 and 65535 pass, 0 and 65536 fail. "12ab" must
    // fail as a whole rather than be read as 12. The bind value has to be a literal IPv4 or IPv6
    // address, so a host name and an octet above 255 are both refused, and so is a bare number
    // without its option.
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
        // For a refused list only the error is checked; what the other fields hold then is left
        // open.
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
    const QrMatrix qr = encodeQrMatrix(text);
    // The quiet zone lies on both sides, hence twice. QR symbols have an odd side, so the span is
    // odd as well and the last text line carries only one row of modules: a side of 25 gives a
    // span of 29 and 15 lines.
    const int span = qr.size + 2 * zone;
    // Outside the symbol is the light quiet zone.
    auto module = [&](int x, int y) { return x >= 0 && y >= 0 && x < qr.size && y < qr.size && qr.dark(x, y); };
    std::vector<std::string> lines = qrHalfBlockLines(text, zone);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>((span + 1) / 2));
    for (std::size_t row = 0; row < lines.size(); ++row) {
        // Decode the line back into two rows of modules.
        const std::string& line = lines[row];
        // Counts bytes, not columns: a block character takes three bytes in UTF-8 and a space
        // takes one.
        std::size_t pos = 0;
        for (int x = -zone; x < qr.size + zone; ++x) {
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
                // A line that is too short fails here as well, since reading at its end gives the
                // null character. The test stops at once because later positions would no longer
                // match their modules.
                ASSERT_EQ(line[pos], ' ') << "row " << row;
                pos += 1;
            }
            const int y = -zone + 2 * static_cast<int>(row);
            // The drawing is inverted: a filled half stands for a light module and a blank one for
            // a dark module, so the quiet zone comes out filled.
            EXPECT_EQ(top, !module(x, y)) << x << "," << y;
            const bool bottomInside = y + 1 < qr.size + zone;
            EXPECT_EQ(bottom, bottomInside && !module(x, y + 1)) << x << "," << y + 1;
        }
        // Nothing may follow the last column, not even trailing spaces.
        EXPECT_EQ(pos, line.size());
    }
}

TEST(RelayCli, BannerLines) {
    // The first address is the one used for the page, the QR code and the other-device line; the
    // rest are only listed, in the order given.
    std::vector<std::string> lines = relayBannerLines({"192.168.1.34", "10.0.0.8", "127.0.0.1"}, 8766);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines.front(), "Interface do controle: http://192.168.1.34:8766/");
    // Counted from the end, because the height of the QR code in the middle depends on the
    // address.
    EXPECT_EQ(lines[lines.size() - 3], "Outros endereços: 10.0.0.8, 127.0.0.1");
    EXPECT_EQ(lines[lines.size() - 2], "Jogo (mesma máquina): ws://127.0.0.1:8766/ws/game");
    EXPECT_EQ(lines.back(), "Jogo (outro dispositivo): ws://192.168.1.34:8766/ws/game");
    const auto qr = qrHalfBlockLines("http://192.168.1.34:8766/");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 1 + static_cast<long>(qr.size())), qr);

    std::vector<std::string> single = relayBannerLines({"127.0.0.1"}, 9000);
    EXPECT_EQ(single.front(), "Interface do controle: http://127.0.0.1:9000/");
    // With a single address there is nothing to list, so the line of other addresses is left out
    // instead of being printed empty.
    for (const std::string& line : single) {
        EXPECT_EQ(line.rfind("Outros endereços", 0), std::string::npos);
    }
    EXPECT_EQ(single.back(), "Jogo (outro dispositivo): ws://127.0.0.1:9000/ws/game");

    // An IPv6 address needs brackets in a URL, or its own colons could not be told from the one
    // before the port.
    EXPECT_EQ(relayBannerLines({"::1"}, 9000).front(), "Interface do controle: http://[::1]:9000/");
}

TEST(RelayCli, NewAddressLine) {
    struct Case { HostEntry entry; std::uint16_t port; const char* line; };
    // The second field of the entry goes in parentheses at the end; when it is empty the
    // parentheses go too.
    const std::vector<Case> cases = {
        {{"192.168.77.5", "wlan0"}, 8765, "Novo endereço: http://192.168.77.5:8765/ (wlan0)"},
        {{"10.0.0.8", ""}, 9000, "Novo endereço: http://10.0.0.8:9000/"},
        {{"fe80::1", "eth0"}, 8766, "Novo endereço: http://[fe80::1]:8766/ (eth0)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(newAddressLine(c.entry, c.port), c.line);
    }
}

TEST(RelayCli, StatusAndPresenceLines) {
    using rc::server::LinkFigures;
    using rc::server::StatusFigures;
    struct Case {
        StatusFigures figures;
        std::string status;
        std::string presence;
    };
    // Figures are rounded to whole numbers, with halves going up: 119.6 gives 120, 23.4 gives 23
    // and 104.5 gives 105. A missing value prints a dash, not 0. The third row shows that the
    // presence text follows the flag and not the count: two controllers are there, yet it still
    // says waiting.
    const Case cases[] = {
        {{}, "0 controles · 0 jogos · 0 Hz · latência — · maior intervalo —",
         "Controle aguardando · 0 controles · 0 jogos · 0 Hz · latência — · maior intervalo —"},
        {{1, 2, true, 119.6f, 10, {23.4f, 41.0f, 104.5f, 0}},
         "1 controle · 2 jogos · 120 Hz · latência 23 ms · maior intervalo 105 ms",
         "Controle conectado · 1 controle · 2 jogos · 120 Hz · latência 23 ms · maior intervalo 105 ms"},
        {{2, 1, false, 0.0f, 10, {80.0f, 95.0f, std::nullopt, 3}},
         "2 controles · 1 jogo · 0 Hz · latência 80 ms · maior intervalo —",
         "Controle aguardando · 2 controles · 1 jogo · 0 Hz · latência 80 ms · maior intervalo —"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(relayStatusLine(c.figures), c.status);
        EXPECT_EQ(relayPresenceLine(c.figures), c.presence);
    }
}

TEST(RelayCli, StatusRedrawnInPlaceCoversTheLongerOldLine) {
    struct Case {
        std::string line;
        std::size_t previous;
        std::string out;
    };
    // The carriage return moves back to the start of the line, and spaces then cover what the old
    // text leaves over: "abc" over a width of 5 gets two. The width is in characters: "latência —"
    // has 10 but takes 13 bytes, so padding by bytes would add nothing for an old width of 12.
    const Case cases[] = {
        {"abc", 0, "\rabc"},
        {"abc", 3, "\rabc"},
        {"abc", 5, "\rabc  "},
        {"latência —", 12, "\rlatência —  "},  // ten characters, more bytes
        {"", 4, "\r    "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(redrawnStatus(c.line, c.previous), c.out) << c.line;
    }
    EXPECT_EQ(displayWidth("1 controle · 0 jogos"), 20u);
    EXPECT_EQ(displayWidth("latência —"), 10u);
}

TEST(RelayCli, VersionAndTheSettingsPlaces) {
    EXPECT_TRUE(parseRelayArguments({"--version"}).version);
    EXPECT_TRUE(parseRelayArguments({"--version"}).error.empty());
    EXPECT_FALSE(parseRelayArguments({}).version);
    // The option is a plain switch, so a value attached to it is an error.
    EXPECT_FALSE(parseRelayArguments({"--version=1"}).error.empty());

    // The help names both places of the settings file and the option.
    const std::string usage = relayUsage();
    for (const char* text : {"--version", "ao lado do executável", "$XDG_CONFIG_HOME/flyvane/", "~/.config/flyvane/",
                             "%APPDATA%\\Flyvane\\", "/usr", "Program Files"}) {
        EXPECT_NE(usage.find(text), std::string::npos) << text;
    }

    // The firewall lines name the ports the server may move to, TCP and UDP both.
    const std::string range = std::to_string(Settings{}.port) + ":" +
                              std::to_string(rc::server::lastCandidatePort(Settings{}.port));
    for (const std::string& text : std::vector<std::string>{"UDP", "sudo ufw allow " + range + "/tcp",
                                                            "sudo ufw allow " + range + "/udp", "firewall-cmd",
                                                            "nft insert rule"}) {
        EXPECT_NE(usage.find(text), std::string::npos) << text;
    }

    // No line is printed when both ports agree, nor when the second is 0; only a different,
    // nonzero port needs the notice.
    EXPECT_EQ(channelPortLine(8765, 8765), "");
    EXPECT_EQ(channelPortLine(8765, 0), "");
    EXPECT_EQ(channelPortLine(8765, 40123),
              "Canal de dados: UDP na porta 40123, pois a 8765 está ocupada; ela muda a cada execução, então um "
              "firewall precisa liberar o programa.");

    // The state changes only the note after the path: none for a file that already existed,
    // otherwise whether it could be created.
    EXPECT_EQ(settingsFileLine("/home/ana/.config/flyvane/flyvane-server.conf", SettingsFileState::existing),
              "Configurações: /home/ana/.config/flyvane/flyvane-server.conf");
    EXPECT_EQ(settingsFileLine("/x/flyvane-server.conf", SettingsFileState::created),
              "Configurações: /x/flyvane-server.conf (criado com os valores padrão)");
    EXPECT_EQ(settingsFileLine("/x/flyvane-server.conf", SettingsFileState::notCreated),
              "Configurações: /x/flyvane-server.conf (não foi possível criar o arquivo; valem os valores padrão)");
}
