// The relay's demo, record and replay options: reading them, the clear
// refusals of combinations that make no sense, the help and the banner.

#include "app/core/qr_matrix.hpp"
#include "app/core/urls.hpp"
#include "app/relay/relay_cli.hpp"

#include <gtest/gtest.h>

using rc::app::parseRelayArguments;

// Checks the options that choose what the relay runs and the console text that goes with them.
// Argument lists are parsed first; some results are then handed on to the function that writes the
// mode lines, so parser and banner are tested together. The later tests follow the pairing code,
// and the secret that can go with it, through the page address, the banner, the QR code and the
// new-address line. The expected QR lines are built by the same function the banner is compared
// with, so these tests check which address is encoded, not how the code is drawn.
TEST(RelayModes, Arguments) {
    struct Case {
        std::vector<std::string> args;
        bool demo;
        std::string record;
        std::string replay;
        bool loop;
        std::string error;  // a part of the message, or "" for none
    };
    // Options may come in either order, so --loop ahead of --replay is accepted and can be judged
    // only once the whole list is known. Recording goes together with the demo but not with a
    // replay. An empty value after the equals sign counts as a missing one, just like an option at
    // the end of the list.
    const Case cases[] = {
        {{"--demo"}, true, "", "", false, ""},
        {{"--record", "a.jsonl"}, false, "a.jsonl", "", false, ""},
        {{"--record=a.jsonl", "--demo", "--port", "9000"}, true, "a.jsonl", "", false, ""},
        {{"--replay", "b.jsonl", "--loop"}, false, "", "b.jsonl", true, ""},
        {{"--loop", "--replay=b.jsonl"}, false, "", "b.jsonl", true, ""},
        {{"--demo", "--replay", "b.jsonl"}, false, "", "", false, "--demo e --replay não podem ser usados juntos"},
        {{"--replay", "b.jsonl", "--demo"}, false, "", "", false, "--demo e --replay não podem ser usados juntos"},
        {{"--record", "a", "--replay", "b"}, false, "", "", false, "--record e --replay não podem ser usados juntos"},
        {{"--loop"}, false, "", "", false, "--loop só vale junto com --replay"},
        {{"--demo", "--loop"}, false, "", "", false, "--loop só vale junto com --replay"},
        {{"--record"}, false, "", "", false, "falta o valor de --record"},
        {{"--replay="}, false, "", "", false, "falta o valor de --replay"},
        {{"--demo=1"}, false, "", "", false, "opção desconhecida: --demo=1"},
    };
    for (const Case& c : cases) {
        const auto a = parseRelayArguments(c.args);
        const std::string what = ::testing::PrintToString(c.args);
        if (!c.error.empty()) {
            // Only a part of the message has to match, and the parsed fields of a refused list are
            // not looked at.
            EXPECT_NE(a.error.find(c.error), std::string::npos) << what << ": " << a.error;
            continue;
        }
        EXPECT_EQ(a.error, "") << what;
        EXPECT_EQ(a.demo, c.demo) << what;
        // An absent option is compared as empty text, which lets the table use plain strings.
        EXPECT_EQ(a.recordFile.value_or(""), c.record) << what;
        EXPECT_EQ(a.replayFile.value_or(""), c.replay) << what;
        EXPECT_EQ(a.loop, c.loop) << what;
    }
}

TEST(RelayModes, HelpListsEveryOption) {
    const std::string usage = rc::app::relayUsage();
    for (const char* option : {"--port PORTA", "--bind ENDEREÇO", "--demo", "--record ARQUIVO", "--replay ARQUIVO",
                               "--loop", "--joystick", "--help"}) {
        // The line break and two spaces tie the option to the start of its own line in the help; a
        // mention inside a sentence would not count.
        EXPECT_NE(usage.find(std::string("\n  ") + option), std::string::npos) << option;
    }
}

TEST(RelayModes, BannerSaysWhatRuns) {
    EXPECT_TRUE(rc::app::relayModeLines(parseRelayArguments({})).empty());
    // The mode lines have a fixed order, the demo before the recording, whatever else is given.
    const auto demo = rc::app::relayModeLines(parseRelayArguments({"--demo", "--record", "s.jsonl"}));
    ASSERT_EQ(demo.size(), 2u);
    EXPECT_TRUE(demo[0].starts_with("Demonstração ativa")) << demo[0];
    EXPECT_EQ(demo[1], "Gravando em s.jsonl cada mensagem enviada aos jogos.");
    // The count and the length in milliseconds come in as arguments. The length is shown in
    // seconds with one decimal and a comma: 12345 becomes 12,3.
    const auto replay = rc::app::relayModeLines(parseRelayArguments({"--replay", "s.jsonl", "--loop"}), 42, 12345);
    ASSERT_EQ(replay.size(), 1u);
    EXPECT_EQ(replay[0], "Reproduzindo s.jsonl (42 mensagens, 12,3 s) em repetição: começa quando o primeiro jogo se conectar.");
}

TEST(RelayModes, JoystickFlagAndItsLine) {
    EXPECT_FALSE(parseRelayArguments({}).joystick);
    const auto on = parseRelayArguments({"--joystick", "--demo"});
    EXPECT_EQ(on.error, "");
    EXPECT_TRUE(on.joystick);
    EXPECT_TRUE(on.demo);
    EXPECT_NE(parseRelayArguments({"--joystick=1"}).error.find("opção desconhecida"), std::string::npos);
    using State = rc::app::JoystickStatus::State;
    // An active joystick is described differently for each system: uinput gives the device's name
    // first and then its path, vJoy gives the slot first and then the name.
    EXPECT_EQ(rc::app::relayJoystickLine({State::on, "/dev/input/event3", 0}, rc::app::JoystickSystem::uinput),
              "Joystick virtual: Joystick \"Flyvane RC\" ativo em /dev/input/event3.");
    EXPECT_EQ(rc::app::relayJoystickLine({State::on, "vJoy 1", 0}, rc::app::JoystickSystem::vjoy),
              "Joystick virtual: Joystick ativo em vJoy 1 (\"vJoy Device\").");
    // Other wording is taken from joystickStatusText, so this line has to add only its prefix.
    EXPECT_EQ(rc::app::relayJoystickLine({State::permission, {}, 13}),
              "Joystick virtual: " + rc::app::joystickStatusText({State::permission, {}, 13}));
}

TEST(RelayModes, PairingArguments) {
    struct Case {
        std::vector<std::string> args;
        // Three states: no value means the option was not given, which is kept apart from an
        // explicit off.
        std::optional<bool> pairing;
        bool newCode;
        std::string error;
    };
    // Unlike the mode table above, the error is compared in full here, so an empty one also proves
    // that the list was accepted.
    const Case cases[] = {
        {{}, std::nullopt, false, ""},
        {{"--pairing", "off"}, false, false, ""},
        {{"--pairing=on"}, true, false, ""},
        {{"--pairing", "off", "--pairing", "on"}, true, false, ""},  // the last one holds
        {{"--new-code", "--demo"}, std::nullopt, true, ""},
        {{"--pairing", "yes"}, std::nullopt, false, "valor inválido de --pairing: \"yes\" (use on ou off)"},
        {{"--pairing"}, std::nullopt, false, "falta o valor de --pairing"},
        {{"--new-code=1"}, std::nullopt, false, "opção desconhecida: --new-code=1"},
    };
    for (const Case& c : cases) {
        const auto a = parseRelayArguments(c.args);
        // An empty list has no first argument to read, so it gets a label of its own.
        const std::string what = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(a.error, c.error) << what;
        if (c.error.empty()) {
            EXPECT_EQ(a.pairing, c.pairing) << what;
            EXPECT_EQ(a.newCode, c.newCode) << what;
        }
    }
    const std::string usage = rc::app::relayUsage();
    EXPECT_NE(usage.find("\n  --pairing on|off"), std::string::npos);
    EXPECT_NE(usage.find("\n  --new-code"), std::string::npos);
}

TEST(RelayModes, BannerCarriesThePairingCode) {
    const auto lines = rc::app::relayBannerLines({"192.168.1.34"}, 8765, "K7M2QP");
    ASSERT_GE(lines.size(), 4u);
    // The code stands after the #, in the part of an address that a browser keeps to itself and
    // does not send in the request.
    EXPECT_EQ(lines.front(), "Interface do controle: http://192.168.1.34:8765/#K7M2QP");
    const auto qr = rc::app::qrHalfBlockLines("http://192.168.1.34:8765/#K7M2QP");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 1 + static_cast<long>(qr.size())), qr);
    // The banner starts with the address, then come the QR lines, then the pairing line, so its
    // index is one plus the height of the QR code.
    EXPECT_EQ(lines[1 + qr.size()], "Código de pareamento: K7M2QP");
    const auto off = rc::app::relayBannerLines({"192.168.1.34"}, 8765);
    EXPECT_EQ(off.front(), "Interface do controle: http://192.168.1.34:8765/");
    // Without a code the same place says that pairing is off. The QR height is worked out again
    // for this address, because a shorter text may need a smaller symbol.
    EXPECT_EQ(off[1 + rc::app::qrHalfBlockLines("http://192.168.1.34:8765/").size()], rc::app::pairingOffLine());
    EXPECT_EQ(rc::app::newAddressLine({"10.0.0.8", "wlan0"}, 8765, "K7M2QP"),
              "Novo endereço: http://10.0.0.8:8765/#K7M2QP (wlan0)");
}

// The address that opens the page carries the secret after the code, and
// only the address does: the code's own line stays the short code.
TEST(RelayModes, TheTerminalsAddressCarriesTheSecretBesideTheCode) {
    const std::string secret = "ABCDEFGHJKMNPQRSTUVWXYZ234";
    // A hyphen joins the secret to the code within the fragment.
    const std::string address = "http://192.168.1.34:8765/#K7M2QP-" + secret;
    const auto lines = rc::app::relayBannerLines({"192.168.1.34"}, 8765, "K7M2QP", secret);
    EXPECT_EQ(lines.front(), "Interface do controle: " + address);
    const auto qr = rc::app::qrHalfBlockLines(address);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 1 + static_cast<long>(qr.size())), qr);
    // Starts after the address and its QR code, the two places where the secret belongs; none of
    // the lines below may show it.
    for (std::size_t i = 1 + qr.size(); i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].find(secret), std::string::npos) << lines[i];
    }
    EXPECT_EQ(lines[1 + qr.size()], "Código de pareamento: K7M2QP");
    EXPECT_EQ(rc::app::newAddressLine({"10.0.0.8", "wlan0"}, 8765, "K7M2QP", secret),
              "Novo endereço: http://10.0.0.8:8765/#K7M2QP-" + secret + " (wlan0)");
    // No code, no secret: pairing is off.
    EXPECT_EQ(rc::app::pairedControllerUrl("10.0.0.8", 8765, "", secret), "http://10.0.0.8:8765/");
}

// The secret keeps the QR code small enough for any phone camera across a
// desk: the longest IPv4 address fits version 5 (37 modules), the longest
// IPv6 one version 6, as a code alone once needed for a long name.
TEST(RelayModes, TheQrCodeWithTheSecretStaysSmall) {
    const std::string secret = "ABCDEFGHJKMNPQRSTUVWXYZ234";
    // A QR symbol of version v has 17 + 4v modules on a side, so version 5 has 37 and version 6
    // has 41. With every octet part and the port at full length this address comes to 63
    // characters. The limit is an upper one: a smaller symbol passes too.
    EXPECT_LE(rc::app::encodeQrMatrix(rc::app::pairedControllerUrl("192.168.100.200", 65535, "K7M2QP", secret)).size,
              37);
    // Eight full groups and the brackets bring this address to 89 characters, which is why it is
    // allowed one version more.
    EXPECT_LE(rc::app::encodeQrMatrix(
                  rc::app::pairedControllerUrl("fe80:1234:5678:9abc:def0:1234:5678:9abc", 65535, "K7M2QP", secret))
                  .size,
              41);
}
